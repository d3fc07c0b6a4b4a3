// The wall's page: the status polled every two seconds, the wall picture
// fetched again when it changed, and every action a request of the API.
// A token, when the wall asks for one, is kept in this tab's sessionStorage
// and sent as Authorization: Bearer; there are no cookies.
"use strict";

const $ = (id) => document.getElementById(id);
const state = {
  status: null, changes: undefined, entries: "", thumbs: new Map(), thumbChain: Promise.resolve(), wallUrl: null,
  busy: false,
};

function token() { return sessionStorage.getItem("panora-token") || ""; }

// One question for every request that was refused meanwhile.
function askToken() {
  if (!askToken.pending) {
    askToken.pending = new Promise((resolve) => {
      $("token-form").onsubmit = () => {
        sessionStorage.setItem("panora-token", $("token").value.trim());
        $("token").value = "";
        askToken.pending = null;
        resolve();
      };
      $("token-dialog").showModal();
    });
  }
  return askToken.pending;
}

// One request of the API; a refusal throws its reason. A 401 asks for the token once and tries again.
async function api(method, path, body, retried) {
  const headers = {};
  if (token()) headers.Authorization = "Bearer " + token();
  if (body !== undefined && !(body instanceof FormData)) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(body);
  }
  const reply = await fetch(path, { method, headers, body, cache: "no-store", credentials: "omit" });
  if (reply.status === 401 && !retried) {
    await askToken();
    return api(method, path, body instanceof FormData ? body : body && JSON.parse(body), true);
  }
  if (!reply.ok) {
    let detail = reply.statusText;
    try { detail = (await reply.json()).detail || detail; } catch (e) { /* no problem document */ }
    throw new Error(detail + " (" + reply.status + ")");
  }
  return reply;
}

function say(text, error) {
  const m = $("message");
  m.textContent = text;
  m.className = "shown" + (error ? " error" : "");
  clearTimeout(say.timer);
  say.timer = setTimeout(() => { m.className = ""; }, error ? 6000 : 2500);
}

// Runs an action with its buttons held, then looks at the wall again.
async function act(label, work) {
  if (state.busy) return;
  state.busy = true;
  document.querySelectorAll("main button").forEach((b) => { b.disabled = true; });
  try {
    await work();
    say(label);
  } catch (e) {
    say(label + ": " + e.message, true);
  } finally {
    state.busy = false;
    document.querySelectorAll("main button").forEach((b) => { b.disabled = false; });
    poll();
  }
}

// A file by its name; a page by its address without the scheme, and its own interval.
function baseName(entry) {
  if (!entry.includes("://")) return entry.split("/").pop();
  const [address, seconds] = entry.split(" ");
  const name = address.startsWith("file://") ? address.split("/").pop() : address.replace(/^https?:\/\//, "");
  return "page " + name + (seconds ? " · every " + seconds + " s" : "");
}

async function loadWall() {
  try {
    const blob = await (await api("GET", "/wall.png")).blob();
    const url = URL.createObjectURL(blob);
    $("wall").src = url;
    if (state.wallUrl) URL.revokeObjectURL(state.wallUrl);
    state.wallUrl = url;
  } catch (e) {
    $("wall").alt = "No picture of the wall: " + e.message;
  }
}

function renderPanels(panels) {
  const img = $("wall"), box = $("panels");
  box.textContent = "";
  const w = img.naturalWidth, h = img.naturalHeight;
  if (!w || !h) return;
  for (const p of panels) {
    const d = document.createElement("div");
    d.className = "panel" + (p.online ? "" : " offline");
    d.style.left = (100 * p.x / w) + "%";
    d.style.top = (100 * p.y / h) + "%";
    d.style.width = (100 * p.placedWidth / w) + "%";
    d.style.height = (100 * p.placedHeight / h) + "%";
    const label = document.createElement("span");
    label.textContent = "ID " + p.id + " · " + (p.online ? p.temperature + " °C" : "offline");
    d.append(label);
    box.append(d);
  }
}

function renderShow(s) {
  const show = s.slideShow;
  const when = show.nextChangeIn >= 0 ? ", next picture in " + show.nextChangeIn + " s" : "";
  const words = { off: "off", playing: "playing", paused: "paused", "outside-schedule": "outside its hours" };
  $("show-state").textContent = "The show is " + (words[show.state] || show.state) + when +
    (show.count ? " — entry " + (show.index + 1) + " of " + show.count : " — no play list");
  $("playpause").textContent = show.state === "playing" ? "❚❚ Pause" : "▶ Play";
  $("playpause").dataset.playing = show.state === "playing" ? "1" : "";
  if (document.activeElement !== $("interval")) $("interval").value = Math.round(show.interval);
  if (document.activeElement !== $("between") && document.activeElement !== $("days")) {
    $("between").value = show.between || "";
    $("days").value = show.days || "";
  }
  $("list-name").textContent = show.list ? "Saved in " + show.list : "";
  $("shown").textContent = s.shown ? "Showing " + baseName(s.shown) +
    (s.shownAt ? " since " + new Date(s.shownAt).toLocaleTimeString() : "") : "Nothing shown (the wall is blank).";
  if (s.lastError) $("shown").textContent += " — last error: " + s.lastError;
}

async function thumb(img, index, entry) {
  if (state.thumbs.has(entry)) { img.src = state.thumbs.get(entry); return; }
  if (entry.includes("://") || /\.html?$/i.test(entry)) { img.alt = "page"; return; }
  try {
    const url = URL.createObjectURL(await (await api("GET", "/thumb?i=" + index)).blob());
    state.thumbs.set(entry, url);
    img.src = url;
  } catch (e) {
    img.alt = "no picture";
  }
}

// The list as the wall holds it; `order` says which entries stay, by their place now.
function saveOrder(order, label) {
  return act(label, () => api("POST", "/playlist", { order }));
}

function renderList(show) {
  const key = JSON.stringify(show.entries);
  const items = $("playlist").children;
  if (key !== state.entries) {
    state.entries = key;
    const list = $("playlist");
    list.textContent = "";
    show.entries.forEach((entry, i) => {
      const li = document.createElement("li");
      li.tabIndex = 0;
      li.draggable = true;
      li.dataset.index = i;
      li.setAttribute("aria-label", (i + 1) + ": " + baseName(entry));
      const img = document.createElement("img");
      img.alt = "";
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = baseName(entry);
      name.title = entry;
      const moves = document.createElement("span");
      moves.className = "moves";
      const button = (text, title, fn) => {
        const b = document.createElement("button");
        b.type = "button"; b.className = "quiet"; b.textContent = text; b.title = title; b.setAttribute("aria-label", title);
        b.onclick = fn;
        moves.append(b);
      };
      button("↑", "Move up", () => move(i, i - 1));
      button("↓", "Move down", () => move(i, i + 1));
      button("▶", "Show this one", () => act("Shown", () => api("POST", "/goto", { index: i })));
      button("✕", "Remove from the list", () => remove(i));
      li.append(img, name, moves);
      li.addEventListener("keydown", (e) => {
        if (e.target !== li) return;
        if (e.altKey && e.key === "ArrowUp") { e.preventDefault(); move(i, i - 1); }
        if (e.altKey && e.key === "ArrowDown") { e.preventDefault(); move(i, i + 1); }
        if (e.key === "Delete") { e.preventDefault(); remove(i); }
      });
      li.addEventListener("dragstart", (e) => { li.classList.add("dragging"); e.dataTransfer.setData("text/plain", String(i)); });
      li.addEventListener("dragend", () => li.classList.remove("dragging"));
      li.addEventListener("dragover", (e) => { e.preventDefault(); li.classList.add("over"); });
      li.addEventListener("dragleave", () => li.classList.remove("over"));
      li.addEventListener("drop", (e) => {
        e.preventDefault();
        li.classList.remove("over");
        move(Number(e.dataTransfer.getData("text/plain")), i);
      });
      list.append(li);
      // One at a time: each is a job of the wall's, which takes only a few waiting requests.
      state.thumbChain = state.thumbChain.then(() => thumb(img, i, entry));
    });
  }
  for (const li of items) li.classList.toggle("current", Number(li.dataset.index) === show.index && show.count > 0);
}

function currentOrder() { return JSON.parse(state.entries || "[]").map((_, i) => i); }

function move(from, to) {
  const order = currentOrder();
  if (to < 0 || to >= order.length || from === to) return;
  const [taken] = order.splice(from, 1);
  order.splice(to, 0, taken);
  saveOrder(order, "Play list saved");
}

function remove(at) {
  const order = currentOrder();
  order.splice(at, 1);
  saveOrder(order, "Removed from the play list");
}

async function poll() {
  clearTimeout(poll.timer);
  try {
    const s = await (await api("GET", "/status")).json();
    state.status = s;
    $("connection").textContent = s.panels.length + " panel" + (s.panels.length === 1 ? "" : "s") +
      (s.job ? " · busy: " + s.job : "");
    $("connection").className = "online";
    if (s.changes !== state.changes) {
      state.changes = s.changes;
      await loadWall();
    }
    renderShow(s);
    renderPanels(s.panels);
    renderList(s.slideShow);
  } catch (e) {
    $("connection").textContent = "no answer from the wall: " + e.message;
    $("connection").className = "offline";
  }
  poll.timer = setTimeout(poll, 2000);
}

// The allowed folders' pictures, page by page; a list longer than a few thousand is of no use to choose from.
const kFilesShown = 5000;

async function loadFiles() {
  try {
    const files = [];
    let total = 0;
    do {
      const page = await (await api("GET", `/files?offset=${files.length}&limit=1000`)).json();
      total = page.total;
      if (page.files.length === 0) break;
      files.push(...page.files);
    } while (files.length < total && files.length < kFilesShown);
    const select = $("add-file");
    select.textContent = "";
    for (const f of files) {
      const o = document.createElement("option");
      o.value = f; o.textContent = baseName(f);
      select.append(o);
    }
    $("add-form").hidden = files.length === 0;
    $("add-note").hidden = files.length >= total;
    $("add-note").textContent = `The first ${files.length} of ${total} pictures of the allowed folders.`;
  } catch (e) {
    $("add-form").hidden = true;
    $("add-note").hidden = true;
  }
}

function uploadForm() {
  const file = $("file").files[0];
  if (!file) throw new Error("choose a picture first");
  const form = new FormData();
  for (const field of $("upload-form").querySelectorAll(".options [name]")) {
    if (field.type === "checkbox" ? field.checked : field.value !== "") form.append(field.name, field.value);
  }
  form.append("file", file, file.name);
  return form;
}

function wire() {
  const post = (id, path, label) => { $(id).onclick = () => act(label, () => api("POST", path)); };
  post("previous", "/previous", "Previous picture");
  post("next", "/next", "Next picture");
  post("refresh", "/refresh", "Refreshed");
  post("blank", "/blank", "Blanked");
  post("identify", "/identify", "Identified");
  $("playpause").onclick = () => $("playpause").dataset.playing
    ? act("Paused", () => api("POST", "/pause"))
    : act("Playing", () => api("POST", "/resume"));
  $("interval-form").onsubmit = (e) => {
    e.preventDefault();
    act("Interval set", () => api("POST", "/interval", { seconds: Number($("interval").value) }));
  };
  $("schedule-form").onsubmit = (e) => {
    e.preventDefault();
    act("Hours saved", () => api("POST", "/schedule", { between: $("between").value.trim(), days: $("days").value.trim() }));
  };
  $("add-form").onsubmit = (e) => {
    e.preventDefault();
    act("Added to the play list", () => api("POST", "/playlist", { order: currentOrder(), add: [$("add-file").value] }));
  };
  $("upload-form").onsubmit = (e) => {
    e.preventDefault();
    act("Shown", () => api("POST", "/show", uploadForm()));
  };
  $("upload-add").onclick = () => act("Added to the play list", () => api("POST", "/playlist/add", uploadForm()));
  const drop = $("drop");
  drop.addEventListener("dragover", (e) => { e.preventDefault(); drop.classList.add("over"); });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    if (e.dataTransfer.files.length) { $("file").files = e.dataTransfer.files; chosen(); }
  });
  drop.addEventListener("keydown", (e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); $("file").click(); } });
  const chosen = () => { $("chosen").textContent = $("file").files[0] ? $("file").files[0].name : ""; };
  $("file").onchange = chosen;
  $("wall").onload = () => state.status && renderPanels(state.status.panels);
}

wire();
poll();
loadFiles();
