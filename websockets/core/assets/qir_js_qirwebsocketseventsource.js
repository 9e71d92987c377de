/*
 * qirWebSockets fallback over an event stream, for browsers without
 * WebSocket (used by qirWebSockets.js as the transport "eventsource").
 *
 * Messages from the server come as events of an event stream opened on the
 * connection's address (with http: or https: in place of ws: or wss:); its
 * first data event names the connection, which the server repeats once.
 * Messages to the server are posts of the text to /qir/xhr/ followed by that
 * name, sent one after another so they arrive in order. The server picks the
 * sub-protocol that the address names, so the first one asked for is put at
 * the end of the path when the address does not name it yet. Text only.
 */
;(function (global) {
  "use strict";

  var transports = global.qirWebSocketsTransports = global.qirWebSocketsTransports || {};

  // "wss://h:1/p?q" -> { origin: "https://h:1", path: "/p", query: "?q" }
  function httpAddress(url) {
    var m = /^(wss?):\/\/([^\/?#]+)([^?#]*)(\?[^#]*)?/i.exec(url);
    if (!m) throw new SyntaxError("Not a ws: or wss: address: " + url);
    return {
      origin: (m[1].toLowerCase() === "wss" ? "https://" : "http://") + m[2],
      path: m[3] || "/",
      query: m[4] || ""
    };
  }

  transports.eventsource = {
    available: function () {
      return typeof global.EventSource !== "undefined" && typeof global.XMLHttpRequest !== "undefined";
    },
    open: function (url, protocols, sink) {
      var a = httpAddress(url);
      var protocol = protocols.length ? String(protocols[0]) : "";
      var path = a.path;
      if (protocol && (path + a.query).indexOf(protocol) < 0)
        path = path.replace(/\/*$/, "/") + encodeURIComponent(protocol);

      var guid = "";
      var repeated = false;  // the second naming event was seen
      var finished = false;
      var outbox = [];
      var posting = false;
      var source = new global.EventSource(a.origin + path + a.query);

      function finish(code, reason, clean, failed) {
        if (finished) return;
        finished = true;
        outbox.length = 0;
        source.close();
        if (failed) sink.error();
        sink.close(code, reason, clean);
      }

      function post() {
        if (posting || finished || !outbox.length) return;
        posting = true;
        var xhr = new global.XMLHttpRequest();
        xhr.open("POST", a.origin + "/qir/xhr/" + guid, true);
        xhr.setRequestHeader("Content-Type", "text/plain; charset=utf-8");
        xhr.onreadystatechange = function () {
          if (xhr.readyState !== 4) return;
          posting = false;
          if (xhr.status === 200) post();
          else finish(1006, "Message not delivered", false, true);
        };
        xhr.send(outbox.shift());
      }

      source.onmessage = function (e) {
        if (finished) return;
        if (!guid) {
          guid = String(e.data);
          sink.open(protocol);
          return;
        }
        if (!repeated) {
          repeated = true;
          if (e.data === guid) return;
        }
        sink.message(e.data);
      };
      // The stream ended or could not be opened: no reconnection, the
      // connection is over.
      source.onerror = function () {
        finish(1006, "", false, true);
      };

      return {
        send: function (data) {
          if (typeof data !== "string") throw new TypeError("The event-stream fallback carries text only");
          if (finished) return;
          outbox.push(data);
          post();
        },
        close: function (code, reason) {
          finish(code === undefined ? 1000 : code, reason || "", true, false);
        },
        bufferedAmount: function () {
          var n = 0;
          for (var i = 0; i < outbox.length; i++) n += outbox[i].length;
          return n;
        }
      };
    }
  };
})(this);
