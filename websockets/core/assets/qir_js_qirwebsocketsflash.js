/*
 * qirWebSockets fallback over a Flash bridge, for browsers without WebSocket
 * but with the Flash plug-in (used by qirWebSockets.js as the transport
 * "flash").
 *
 * The bridge movie WebSocketMain.swf is loaded from the server of the first
 * connection and holds the sockets; the plug-in first asks that server for
 * its cross-domain policy. Between page and movie:
 *   page -> movie: qirOpen(id, url, protocols, origin), qirSend(id, text),
 *                  qirClose(id, code, reason)
 *   movie -> page: qirWebSocketsFlash.ready() once it can take calls;
 *                  qirWebSocketsFlash.dispatch(id, event, a, b, c) with the
 *                  events "open" (protocol), "message" (text), "error" and
 *                  "close" (code, reason, wasClean).
 * Text only.
 */
;(function (global) {
  "use strict";

  var transports = global.qirWebSocketsTransports = global.qirWebSocketsTransports || {};
  var MIME = "application/x-shockwave-flash";

  var bridge = {
    movie: null,
    ready: false,
    waiting: [],  // calls made before the movie was ready
    sockets: {},
    next: 1
  };

  function hasFlash() {
    var nav = global.navigator;
    if (nav && nav.mimeTypes && nav.mimeTypes[MIME] && nav.mimeTypes[MIME].enabledPlugin) return true;
    try {
      if (typeof global.ActiveXObject !== "undefined") {
        new global.ActiveXObject("ShockwaveFlash.ShockwaveFlash");
        return true;
      }
    } catch (e) {
      // no plug-in
    }
    return false;
  }

  function call(name, args) {
    if (!bridge.ready) {
      bridge.waiting.push([name, args]);
      return;
    }
    bridge.movie[name].apply(bridge.movie, args);
  }

  function embed(origin) {
    if (bridge.movie) return;
    var doc = global.document;
    var box = doc.createElement("div");
    box.style.position = "absolute";
    box.style.left = box.style.top = "-100px";
    box.style.width = box.style.height = "1px";
    box.style.overflow = "hidden";
    var movie = doc.createElement("object");
    movie.id = "qirWebSocketsFlashBridge";
    movie.type = MIME;
    movie.data = origin + "/WebSocketMain.swf";
    movie.width = movie.height = "1";
    var params = {
      allowScriptAccess: "always",
      flashvars: "ready=qirWebSocketsFlash.ready&dispatch=qirWebSocketsFlash.dispatch"
    };
    for (var name in params) {
      var p = doc.createElement("param");
      p.name = name;
      p.value = params[name];
      movie.appendChild(p);
    }
    box.appendChild(movie);
    (doc.body || doc.documentElement).appendChild(box);
    bridge.movie = movie;
  }

  global.qirWebSocketsFlash = {
    ready: function () {
      bridge.ready = true;
      var calls = bridge.waiting;
      bridge.waiting = [];
      for (var i = 0; i < calls.length; i++) call(calls[i][0], calls[i][1]);
    },
    // Calls from the movie return at once; the events run afterwards.
    dispatch: function (id, event, a, b, c) {
      global.setTimeout(function () {
        var sink = bridge.sockets[id];
        if (!sink) return;
        if (event === "open") sink.open(a || "");
        else if (event === "message") sink.message(String(a));
        else if (event === "error") sink.error();
        else if (event === "close") {
          delete bridge.sockets[id];
          sink.close(Number(a) || 1006, b || "", !!c);
        }
      }, 0);
    }
  };

  transports.flash = {
    available: function () {
      return typeof global.document !== "undefined" && hasFlash();
    },
    open: function (url, protocols, sink) {
      var m = /^(wss?):\/\/([^\/?#]+)/i.exec(url);
      if (!m) throw new SyntaxError("Not a ws: or wss: address: " + url);
      embed((m[1].toLowerCase() === "wss" ? "https://" : "http://") + m[2]);
      var id = bridge.next++;
      bridge.sockets[id] = sink;
      var origin = global.location ? global.location.protocol + "//" + global.location.host : "";
      call("qirOpen", [id, url, protocols.join(","), origin]);
      return {
        send: function (data) {
          if (typeof data !== "string") throw new TypeError("The Flash fallback carries text only");
          call("qirSend", [id, data]);
        },
        close: function (code, reason) {
          call("qirClose", [id, code === undefined ? 1000 : code, reason || ""]);
        }
      };
    }
  };
})(this);
