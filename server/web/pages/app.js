"use strict";
(function () {
  var words = {
    ru: { title: "Залы", updated: "Обновлено:", come: "Входите", wait: "Подождите", almost: "Почти заполнен",
          full: "Зал заполнен", nodata: "Нет данных", invalidSince: "Счёт не действителен с ", of: " из ",
          noLimit: "без ограничения", lost: "Нет связи с сервером, ждём…", unknown: "Зал не найден",
          silent: "Нет связи" },
    en: { title: "Halls", updated: "Updated:", come: "Come in", wait: "Please wait", almost: "Almost full",
          full: "The hall is full", nodata: "No data", invalidSince: "Count not valid since ", of: " of ",
          noLimit: "no limit", lost: "No connection to the server, waiting…", unknown: "No such hall",
          silent: "No connection" }
  };
  var lang = document.documentElement.lang === "ru" ? "ru" : "en";
  var t = words[lang];
  var params = new URLSearchParams(location.search);
  var key = params.get("key");
  var page = document.body.dataset.page;
  var hallId = page === "hall" ? ("0" + location.pathname.split("/").pop()).slice(-2) : null;

  document.querySelectorAll("[data-text]").forEach(function (e) { e.textContent = t[e.dataset.text]; });

  function time(iso) {
    if (!iso) return "—";
    var d = new Date(iso);
    return d.toLocaleString(lang === "ru" ? "ru-RU" : "en-GB");
  }
  function text(id, value) { var e = document.getElementById(id); if (e) e.textContent = value; }

  function renderList(halls) {
    var list = document.getElementById("list");
    var latest = "";
    halls.forEach(function (h) {
      var card = document.getElementById("hall-" + h.id);
      if (!card) {
        card = document.createElement("section");
        card.className = "hall";
        card.id = "hall-" + h.id;
        card.innerHTML = '<div class="title"><span class="hname"></span><span class="num"></span></div>' +
          '<div><span class="count"></span><span class="of"></span></div><div class="bar"><div></div></div><div class="state"></div>';
        list.appendChild(card);
      }
      card.dataset.fill = h.fill || "none";
      card.dataset.valid = h.valid ? "true" : "false";
      card.querySelector(".hname").textContent = h.name;
      card.querySelector(".num").textContent = "№ " + h.id;
      card.querySelector(".count").textContent = h.count === null ? "—" : String(h.count);
      card.querySelector(".of").textContent = h.capacity === null ? "" : t.of + h.capacity;
      var share = h.capacity && h.count !== null ? Math.min(100, Math.max(0, 100 * h.count / h.capacity)) : 0;
      card.querySelector(".bar > div").style.width = share + "%";
      card.querySelector(".state").textContent = h.valid ? (h.capacity === null ? t.noLimit : "")
                                                         : t.invalidSince + time(h.invalidSince);
      if (h.updated > latest) latest = h.updated;
    });
    Array.prototype.slice.call(list.children).forEach(function (card) {
      if (!halls.some(function (h) { return "hall-" + h.id === card.id; })) list.removeChild(card);
    });
    text("updated", time(latest));
  }

  function renderHall(halls) {
    var h = halls.filter(function (x) { return x.id === hallId; })[0];
    var body = document.body;
    if (!h) {
      body.dataset.fill = "none";
      text("name", ""); text("word", t.unknown); text("note", ""); text("count", "—"); text("capacity", "");
      return;
    }
    text("name", h.name);
    if (!h.valid) {
      body.dataset.fill = "invalid";
      text("word", t.nodata);
      text("note", t.invalidSince + time(h.invalidSince));
      text("count", "—");
      text("capacity", "");
      return;
    }
    body.dataset.fill = h.fill || "invalid";
    text("word", h.fill === "full" ? t.wait : t.come);
    text("note", h.fill === "near" ? t.almost : h.fill === "full" ? t.full : "");
    text("count", String(h.count));
    text("capacity", h.capacity === null ? "" : " / " + h.capacity);
  }

  // The server sends a beat every few seconds (it says how often); a page that has heard nothing
  // for three of them shows nothing of the last state and tries a new stream, since a hung server
  // or a dead link leaves the old one open and silent.
  var beatMs = 2000;
  var watchdog = null;
  // The entrance display while the link is lost, whichever way the loss showed (a stream that
  // failed or one gone silent): one wording, grey, nothing of the last state.
  function doorLost() {
    document.body.dataset.link = "lost";
    document.body.dataset.fill = "invalid";
    text("link", t.lost);
    text("word", t.silent); text("note", ""); text("count", "—"); text("capacity", "");
  }
  function silent() {
    document.body.dataset.link = "lost";
    text("link", t.lost);
    if (page === "hall") {
      doorLost();
    } else {
      var list = document.getElementById("list");
      while (list.firstChild) list.removeChild(list.firstChild);
      text("updated", "—");
      text("notice", t.silent);
    }
    connect();
  }
  function heard() {
    clearTimeout(watchdog);
    watchdog = setTimeout(silent, 3 * beatMs);
  }

  var source = null;
  function connect() {
    if (source) source.close();
    heard();
    source = new EventSource("/events" + (key ? "?key=" + encodeURIComponent(key) : ""));
    source.addEventListener("beat", function (e) {
      var ms = Number(e.data);
      if (ms > 0) beatMs = ms;
      heard();
    });
    source.onmessage = function (e) {
      heard();
      document.body.dataset.link = "live";
      text("link", "");
      text("notice", "");
      var halls = JSON.parse(e.data);
      if (page === "hall") renderHall(halls); else renderList(halls);
    };
    source.onerror = function () {
      text("link", t.lost);
      if (page === "hall") {
        doorLost();
      } else {
        // Nothing of the last state stays: no colour, no figures; since when it is not known.
        var since = t.invalidSince + time(new Date().toISOString());
        document.querySelectorAll(".hall").forEach(function (c) {
          if (c.dataset.valid !== "false") c.querySelector(".state").textContent = since;
          c.dataset.valid = "false";
        });
      }
      // The browser tries again by itself unless it gave up; then a new stream after a pause.
      if (source.readyState === EventSource.CLOSED) setTimeout(connect, 3000);
    };
  }
  connect();
})();
