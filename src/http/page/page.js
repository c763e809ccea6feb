// The live page of the merged text. It asks /code once a second while it is
// visible, with the text's ETag, so an unchanged tree costs one merge and a
// 304; a changed text comes with its map (/map), which says where each line
// came from. Text from the tree is only ever put in as text, never as HTML.
"use strict";

const CHECK_EVERY_MS = 1000;
// Lines drawn beyond the visible ones, above and below.
const OVERSCAN = 30;
// Bidirectional controls and invisible characters: the Trojan Source trick
// shows code in another order, or hides it, from a reader.
const SUSPECT = /[\u00AD\u061C\u180E\u200B-\u200F\u202A-\u202E\u2060-\u2064\u2066-\u2069\uFEFF]/;
const SUSPECT_ALL = new RegExp(SUSPECT.source, "g");

const state = {
  bytes: null,      // the text exactly, as a Uint8Array
  text: "",         // the text decoded for showing
  utf8: true,       // whether `text` is exactly `bytes`
  starts: new Uint32Array(1),  // where each line begins in `text`
  lines: 0,
  tag: null,        // /code's ETag of the text shown
  map: null,        // its /map
  current: true,    // false while the last merge failed
  changedAt: null,
  highlighted: 0,
  lineHeight: 18,
};

const $ = (id) => document.getElementById(id);

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// ---- the text and its lines

function lineStartsOf(text) {
  let count = 0;
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) count++;
  const starts = new Uint32Array(count + 1);
  let line = 1;
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) {
    starts[line++] = at + 1;
  }
  return starts;
}

function lineText(line) {
  return state.text.slice(state.starts[line - 1], state.starts[line] - 1);
}

function decode(bytes) {
  try {
    return { text: new TextDecoder("utf-8", { fatal: true }).decode(bytes), utf8: true };
  } catch (notUtf8) {
    return { text: new TextDecoder("utf-8").decode(bytes), utf8: false };
  }
}

// ---- where a line came from, from the map

function sectionOf(index) {
  return state.map && state.map.sections[index];
}

// The run that holds text line `line`, or null for a banner line.
function runOf(map, line) {
  if (!map) return null;
  const runs = map.runs;
  let low = 0, high = runs.length - 1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    const run = runs[middle];
    if (line < run.line) high = middle - 1;
    else if (line >= run.line + run.count) low = middle + 1;
    else return run;
  }
  return null;
}

// FILE:LINE of a text line, as /where says it.
function originOf(map, line) {
  const run = runOf(map, line);
  if (run) {
    return { path: map.sections[run.section].path, line: run.sourceLine + (line - run.line) };
  }
  if (!map) return null;
  for (const section of map.sections) {
    if (section.bannerLine === line || section.bannerLine + 1 === line) {
      if (section.parent === null) return { path: section.path, line: 0 };
      return { path: map.sections[section.parent].path, line: section.directiveLine };
    }
  }
  return null;
}

function placeText(origin) {
  if (!origin) return "";
  return origin.line ? origin.path + ":" + origin.line : origin.path;
}

// The text line that shows line `line` of the section's file, if any.
function textLineOf(map, section, line) {
  if (!map) return 0;
  for (const run of map.runs) {
    if (run.section === section && line >= run.sourceLine && line < run.sourceLine + run.count) {
      return run.line + (line - run.sourceLine);
    }
  }
  return 0;
}

// The same place in a new map: the first stretch of that file's lines that
// holds it.
function textLineOfPlace(map, origin) {
  if (!map || !origin || !origin.line) return 0;
  for (const run of map.runs) {
    if (map.sections[run.section].path === origin.path && origin.line >= run.sourceLine &&
        origin.line < run.sourceLine + run.count) {
      return run.line + (origin.line - run.sourceLine);
    }
  }
  return 0;
}

// ---- drawing only the lines on screen

const viewer = $("viewer");
const spacer = $("spacer");
const linesBox = $("lines");

function showCode(node, text) {
  if (!SUSPECT.test(text)) {
    node.textContent = text;
    return false;
  }
  let last = 0;
  SUSPECT_ALL.lastIndex = 0;
  for (let match; (match = SUSPECT_ALL.exec(text)) !== null;) {
    node.append(text.slice(last, match.index));
    const code = match[0].codePointAt(0).toString(16).toUpperCase().padStart(4, "0");
    const mark = element("span", "control", "<U+" + code + ">");
    mark.title = "an invisible or bidirectional control character";
    node.append(mark);
    last = match.index + match[0].length;
  }
  node.append(text.slice(last));
  return true;
}

// A long FILE:LINE keeps its end, where the file's name and the line are.
const ORIGIN_CHARACTERS = 30;
function shortened(place) {
  return place.length <= ORIGIN_CHARACTERS ? place : "…" + place.slice(1 - ORIGIN_CHARACTERS);
}

function draw() {
  const first = Math.max(1, Math.floor(viewer.scrollTop / state.lineHeight) + 1 - OVERSCAN);
  const visible = Math.ceil(viewer.clientHeight / state.lineHeight);
  const last = Math.min(state.lines, first + visible + 2 * OVERSCAN);
  const fragment = document.createDocumentFragment();
  for (let line = first; line <= last; line++) {
    const row = element("div", "line");
    row.dataset.line = line;
    const run = runOf(state.map, line);
    if (!run && state.map) row.classList.add("banner");
    if (line === state.highlighted) row.classList.add("current");
    row.append(element("span", "no", String(line)));
    const origin = originOf(state.map, line);
    const where = element("span", "origin", run ? shortened(placeText(origin)) : "");
    where.title = placeText(origin);
    row.append(where);
    const flag = element("span", "flag", "");
    row.append(flag);
    const code = element("span", "code");
    if (showCode(code, lineText(line))) {
      row.classList.add("suspect");
      flag.textContent = "!";
      flag.title = "this line holds invisible or bidirectional control characters";
    }
    row.append(code);
    fragment.append(row);
  }
  linesBox.style.transform = "translateY(" + (first - 1) * state.lineHeight + "px)";
  linesBox.replaceChildren(fragment);
}

function topLine() {
  return Math.min(state.lines, Math.floor(viewer.scrollTop / state.lineHeight) + 1);
}

function scrollToLine(line) {
  viewer.scrollTop = (line - 1) * state.lineHeight;
  draw();
}

viewer.addEventListener("scroll", () => requestAnimationFrame(draw));
window.addEventListener("resize", () => draw());

// ---- the panels

function sayNote(text) {
  $("note").textContent = text;
}

function jumpTo(line) {
  if (!(line >= 1 && line <= state.lines)) {
    sayNote("the merged text has " + state.lines + " lines");
    return;
  }
  state.highlighted = line;
  scrollToLine(line);
  sayNote("line " + line + ": " + (placeText(originOf(state.map, line)) || "(no map)"));
}

function linkButton(text, line) {
  const button = element("button", "", text);
  button.type = "button";
  button.addEventListener("click", () => jumpTo(line));
  return button;
}

// Where the compiler reading found a file: beside the file that includes
// it, or in one of the -I folders.
function foundWhere(map, section) {
  if (section.foundIn === undefined) return "";
  const form = section.form === "angle" ? "<>" : "\"\"";
  const place = section.foundIn === "beside" ? "beside"
                                              : "-I " + map.includeDirs[section.foundIn];
  return " (" + form + ", " + place + ")";
}

// The sections of `map`, nested as included; those of a failed merge, which
// has no text to link to, as plain text.
function drawOutline(map) {
  const list = $("outline");
  list.replaceChildren();
  if (!map) return;
  for (const section of map.sections) {
    const item = element("li");
    const label = section.path + foundWhere(map, section);
    const entry = section.bannerLine ? linkButton(label, section.bannerLine)
                                     : element("span", "", label);
    entry.style.paddingLeft = section.depth * 1.2 + "em";
    item.append(entry);
    list.append(item);
  }
}

function drawReading(map) {
  if (!map) return;
  $("reading").textContent = map.reading === "compiler"
      ? "includes read as a compiler reads them, with -I " + map.includeDirs.join(", -I ")
      : "includes read exactly: #include \"PATH\" beside the including file";
}

// Where a problem's line is in the text: the line itself, or, for a
// directive that is not in the text, the place of what came in its stead.
function textLineOfProblem(map, problem) {
  if (problem.section === null || !map.sections[problem.section]) return 0;
  const direct = textLineOf(map, problem.section, problem.line);
  if (direct) return direct;
  for (const section of map.sections) {
    if (section.parent === problem.section && section.directiveLine === problem.line) {
      return section.bannerLine;
    }
  }
  return textLineOf(map, problem.section, problem.line + 1);
}

function drawProblems(map) {
  const list = $("problems");
  list.replaceChildren();
  const problems = map ? map.problems : [];
  for (const problem of problems) {
    const text = problem.path + ":" + problem.line + ": " + problem.message +
        (problem.note ? " (" + problem.note + ")" : "");
    const item = element("li");
    const line = map.merged ? textLineOfProblem(map, problem) : 0;
    item.append(line ? linkButton(text, line) : element("span", "", text));
    list.append(item);
  }
  if (map && map.problemsNotListed) {
    list.append(element("li", "", "and " + map.problemsNotListed + " more"));
  }
  if (!problems.length) list.append(element("li", "", "none"));
}

function drawStatus() {
  const status = $("status");
  const at = state.changedAt ? state.changedAt.toLocaleTimeString() : "";
  if (!state.current) {
    status.textContent = state.bytes ? "not current: the last merge failed; showing the text of " + at
                                     : "no text yet: the merge failed";
    status.className = "stale";
  } else {
    status.textContent = state.lines + " lines, " + state.bytes.length + " bytes; changed at " + at;
    status.className = "";
  }
}

function showFailure(map) {
  const box = $("failure");
  if (!map || map.merged) {
    box.hidden = true;
    box.textContent = "";
    return;
  }
  const failed = map.problems.filter((p) => p.kind === "cannot-open" || p.kind === "cannot-read");
  const lines = ["The merge failed: " + map.failure];
  for (const problem of failed) {
    lines.push(problem.path + ":" + problem.line + ": " + problem.message);
    if (problem.note) lines.push(problem.path + ":" + problem.line + ": note: " + problem.note);
  }
  box.textContent = lines.join("\n");
  box.hidden = false;
}

// ---- asking the service

async function fetchMap() {
  const answer = await fetch("/map", { cache: "no-store" });
  return answer.ok ? answer.json() : null;
}

function takeText(bytes, tag, map) {
  const keep = originOf(state.map, topLine());
  const decoded = decode(bytes);
  state.bytes = bytes;
  state.text = decoded.text;
  state.utf8 = decoded.utf8;
  state.starts = lineStartsOf(decoded.text);
  state.lines = state.starts.length - 1;
  state.tag = tag;
  state.map = map && map.etag === tag ? map : null;
  state.current = true;
  state.changedAt = new Date();
  spacer.style.height = state.lines * state.lineHeight + "px";
  const again = textLineOfPlace(state.map, keep);
  if (again) viewer.scrollTop = (again - 1) * state.lineHeight;
  drawOutline(state.map);
  drawReading(state.map);
  drawProblems(state.map);
  showFailure(null);
  drawStatus();
  draw();
}

let checking = false;

async function check() {
  if (checking || document.hidden) return;
  checking = true;
  try {
    // While the merge fails, the map says when it works again: asking /code
    // would write its failure line on the console at every check.
    if (!state.current) {
      const map = await fetchMap();
      if (!map || !map.merged) {
        showFailure(map);
        drawReading(map);
        drawOutline(map);
        drawProblems(map);
        return;
      }
    }
    const headers = state.tag && state.current ? { "If-None-Match": state.tag } : {};
    const answer = await fetch("/code", { cache: "no-store", headers });
    if (answer.status === 200) {
      const bytes = new Uint8Array(await answer.arrayBuffer());
      const tag = answer.headers.get("ETag");
      takeText(bytes, tag, await fetchMap());
    } else if (answer.status === 304) {
      drawStatus();
      if (!state.map) {
        const map = await fetchMap();
        if (map && map.etag === state.tag) {
          state.map = map;
          drawOutline(map);
          drawReading(map);
          drawProblems(map);
          draw();
        }
      }
    } else if (answer.status === 500) {
      const map = await fetchMap();
      state.current = false;
      showFailure(map);
      drawReading(map);
      drawOutline(map);
      drawProblems(map);
      drawStatus();
    }
  } catch (unreachable) {
    $("status").textContent = "the service does not answer; trying again";
    $("status").className = "stale";
  } finally {
    checking = false;
  }
}

function loop() {
  const started = Date.now();
  check().finally(() => {
    setTimeout(loop, Math.max(0, CHECK_EVERY_MS - (Date.now() - started)));
  });
}

document.addEventListener("visibilitychange", () => {
  if (!document.hidden) check();
});

// ---- the controls

$("jump").addEventListener("submit", (event) => {
  event.preventDefault();
  const asked = $("jump-to").value.trim();
  // A bare number, or the first :LINE of a compiler's FILE:LINE[:COLUMN].
  const match = /^(\d+)$/.exec(asked) || /:(\d+)(?::\d+)?(?::|\s|$)/.exec(asked);
  if (!match) {
    sayNote("give a line number, or paste a message such as main.cpp:1234:5: error: …");
    return;
  }
  jumpTo(Number(match[1]));
});

function copyByHand(text) {
  const area = element("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.append(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  return copied;
}

$("copy").addEventListener("click", async () => {
  if (!state.bytes) return;
  if (!state.utf8) {
    sayNote("The text is not UTF-8, and the clipboard holds only text: a copy would change " +
            "its bytes. Use Download for the exact bytes.");
    return;
  }
  try {
    await navigator.clipboard.writeText(state.text);
    sayNote("copied " + state.lines + " lines");
  } catch (refused) {
    sayNote(copyByHand(state.text) ? "copied " + state.lines + " lines"
                                   : "the browser refused the copy; use Download");
  }
});

$("download").addEventListener("click", () => {
  if (!state.bytes) return;
  const url = URL.createObjectURL(new Blob([state.bytes], { type: "application/octet-stream" }));
  const link = element("a");
  link.href = url;
  link.download = "merge.cpp";
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
});

// The height of a line as drawn, which scrolling counts in.
function measureLine() {
  const probe = element("div", "line");
  probe.append(element("span", "code", "0"));
  linesBox.append(probe);
  state.lineHeight = probe.getBoundingClientRect().height || 18;
  probe.remove();
}

measureLine();
loop();
