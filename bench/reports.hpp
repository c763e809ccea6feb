#pragma once

#include <string>

#include "merger_process.hpp"

// The reports printed after the benchmarks, each of its own
// (--report=NAME runs one). `server` is the running merger; `referenceBinary`
// the reference server, which sends a text of the same size at no cost.

// static: GET /code against the reference server, unchanged and changed,
// whole and to the first byte.
void reportAgainstStaticServer(const std::string& referenceBinary);
// record: what a merge's record of line origins holds beside its text.
void reportRecordMemory();
// memory: the service's peak and its resident size over sequential GETs.
void reportMemory(const MergerProcess& server);
// idle-memory: what it holds beyond its idle size, at its peak and after a load.
void reportMemoryAboveIdle(const MergerProcess& server);
// page: the page's first screen and a jump, in headless chromium.
void reportPageTimings();
// keep-alive: round trips of keep-alive GETs and the processor time of each.
void reportKeepAliveLatency(const MergerProcess& server, const std::string& referenceBinary);
// throughput: requests a second from several clients.
void reportThroughput(const std::string& referenceBinary);
