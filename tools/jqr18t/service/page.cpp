// The page's markup, style and script, and the nonce that lets its one script run.  The
// preview of a client's document is shown in a sandboxed frame, where no script runs whatever
// the document holds; the page's own policy lets it talk to this service only.
#include "service/page.h"

#include <random>
#include <string_view>

#include "service/tasks.h"

namespace jqr::service {
namespace {

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>jqr18t</title>
<style>
body { margin: 0; font: 15px/1.4 "DejaVu Sans", sans-serif; color: #111; background: #eee; }
header { padding: 12px 24px; background: #234; color: #fff; }
header h1 { margin: 0; font-size: 18px; font-weight: 600; }
main { padding: 16px 24px; }
#drop { border: 2px dashed #789; border-radius: 8px; padding: 28px; text-align: center;
  background: #fff; cursor: pointer; }
#drop.over { background: #e4eefa; border-color: #36a; }
#status { margin: 12px 0; min-height: 1.4em; }
#status.problem { color: #a00; }
#downloads a, #downloads span { margin-right: 18px; }
#downloads span { color: #777; }
#preview { width: 100%; height: 75vh; border: 1px solid #aaa; background: #d6d6d6;
  margin-top: 8px; }
</style>
</head>
<body>
<header><h1>jqr18t: convert and preview a document</h1></header>
<main>
<label id="drop" for="file">
Drop an intermediate document, a Navy DIF document or the readable notation (.jqn) here,
or click to pick one.
<input id="file" type="file" hidden>
</label>
<div id="status" role="status"></div>
<div id="downloads"></div>
<iframe id="preview" sandbox title="print preview"></iframe>
</main>
)";

// Sends the file to this service only, and shows what comes back as text or in the frame.
constexpr std::string_view kScript = R"(
"use strict";
const drop = document.getElementById("drop");
const input = document.getElementById("file");
const status = document.getElementById("status");
const downloads = document.getElementById("downloads");
let links = [];

// Each document gets a frame of its own: a frame told to show another document while it is
// still loading the last one may keep the old one.
function frame(html) {
  const shown = document.createElement("iframe");
  shown.id = "preview";
  shown.title = "print preview";
  shown.setAttribute("sandbox", "");
  if (html !== undefined) shown.srcdoc = html;
  document.getElementById("preview").replaceWith(shown);
}

function say(text, problem) {
  status.textContent = text;
  status.className = problem ? "problem" : "";
}

async function problemText(response) {
  try {
    const p = await response.json();
    return p.title + ": " + p.detail;
  } catch (e) {
    return response.status + " " + response.statusText;
  }
}

function post(path, file, notation) {
  const headers = { "Content-Type": notation ? "NOTATION" : "application/octet-stream" };
  return fetch(path, { method: "POST", body: file, headers: headers });
}

function offer(label, name, blob) {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  a.textContent = label;
  a.className = "download";
  links.push(a.href);
  downloads.appendChild(a);
}

function missing(label, why) {
  const s = document.createElement("span");
  s.textContent = label + " not available: " + why;
  downloads.appendChild(s);
}

function baseName(name) {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

async function isDif(file) {
  const head = new Uint8Array(await file.slice(0, 5).arrayBuffer());
  const mark = [0x1b, 0x5b, 0x31, 0x24, 0x4b];
  return head.length === 5 && mark.every((b, i) => head[i] === b);
}

async function show(file) {
  links.forEach((u) => URL.revokeObjectURL(u));
  links = [];
  downloads.textContent = "";
  frame();
  say("Converting " + file.name + " ...");
  const notation = file.name.toLowerCase().endsWith(".jqn");
  const shown = await post("/preview", file, notation);
  if (!shown.ok) {
    say(file.name + ": " + await problemText(shown), true);
    return;
  }
  frame(await shown.text());
  const result = shown.headers.get("Jqr18t-Result");
  say(file.name + (result === "12" ? ": converted with warnings, some input was dropped"
                                    : ": print preview below"));
  const name = baseName(file.name);
  if (!notation && await isDif(file)) {
    offer("Navy DIF file", name + ".dif", file);
  } else {
    const converted = await post("/convert", file, notation);
    if (converted.ok) offer("Navy DIF file", name + ".dif", await converted.blob());
    else missing("Navy DIF file", await problemText(converted));
  }
  const printed = await post("/pdf", file, notation);
  if (printed.ok) offer("PDF", name + ".pdf", await printed.blob());
  else missing("PDF", await problemText(printed));
}

function take(files) {
  if (files && files.length > 0) show(files[0]).catch((e) => say(String(e), true));
}

input.addEventListener("change", () => take(input.files));
drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (e) => {
  e.preventDefault();
  drop.classList.remove("over");
  take(e.dataTransfer.files);
});
)";

std::string fresh_nonce() {
  std::random_device random;
  std::string bytes(18, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return base64(bytes);
}

}  // namespace

Reply page_reply() {
  const std::string nonce = fresh_nonce();
  std::string script(kScript);
  script.replace(script.find("NOTATION"), 8, kNotationType);
  Reply reply;
  reply.content_type = "text/html; charset=utf-8";
  reply.body = std::string(kHead) + "<script nonce=\"" + nonce + "\">" + script +
               "</script>\n</body>\n</html>\n";
  reply.csp = "default-src 'none'; script-src 'nonce-" + nonce +
              "'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; "
              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return reply;
}

}  // namespace jqr::service
