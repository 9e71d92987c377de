/*
 * qirWebSockets browser client.
 *
 *   var ws = new qirWebSocket("wss://example.org:443/chat", ["chat"]);
 *   ws.onopen = function () { ws.send("hello"); };
 *   ws.onmessage = function (e) { console.log(e.data); };
 *   ws.onclose = function (e) { console.log(e.code, e.reason, e.wasClean); };
 *
 * The browser's own WebSocket carries the connection when there is one.
 * Otherwise a fallback transport takes over: qirWebSocketsFlash.js (a Flash
 * bridge) or qirWebSocketsEventSource.js (an event stream for messages from
 * the server, posts for messages to it), each loaded before or after this
 * script. options.transports lists the transports to try, in order
 * (default "websocket", "flash", "eventsource"); options.binaryType is
 * handed to the browser's WebSocket. The fallbacks carry text only.
 *
 * A transport registers itself in window.qirWebSocketsTransports under its
 * name as { available(): Boolean, open(url, protocols, sink, options) }.
 * open answers { send(data), close(code, reason) } and reports through
 * sink.open(protocol), sink.message(data), sink.error(), and
 * sink.close(code, reason, wasClean), the last exactly once.
 */
;(function (global) {
  "use strict";

  var CONNECTING = 0, OPEN = 1, CLOSING = 2, CLOSED = 3;
  var DEFAULT_TRANSPORTS = ["websocket", "flash", "eventsource"];

  var transports = global.qirWebSocketsTransports = global.qirWebSocketsTransports || {};

  transports.websocket = {
    available: function () {
      return typeof global.WebSocket !== "undefined";
    },
    open: function (url, protocols, sink, options) {
      var ws = protocols.length ? new global.WebSocket(url, protocols) : new global.WebSocket(url);
      if (options.binaryType) ws.binaryType = options.binaryType;
      ws.onopen = function () { sink.open(ws.protocol || ""); };
      ws.onmessage = function (e) { sink.message(e.data); };
      ws.onerror = function () { sink.error(); };
      ws.onclose = function (e) { sink.close(e.code, e.reason, e.wasClean); };
      return {
        send: function (data) { ws.send(data); },
        close: function (code, reason) {
          if (code === undefined) ws.close();
          else ws.close(code, reason || "");
        },
        bufferedAmount: function () { return ws.bufferedAmount; }
      };
    }
  };

  function later(fn) {
    global.setTimeout(fn, 0);
  }

  function qirWebSocket(url, protocols, options) {
    if (!(this instanceof qirWebSocket)) return new qirWebSocket(url, protocols, options);
    if (!/^wss?:\/\/[^\/?#]+/i.test(String(url))) throw new SyntaxError("Not a ws: or wss: address: " + url);
    if (protocols === undefined || protocols === null) protocols = [];
    else if (typeof protocols === "string") protocols = [protocols];
    else protocols = Array.prototype.slice.call(protocols);
    options = options || {};

    this.url = String(url);
    this.protocol = "";
    this.transport = "";
    this.readyState = CONNECTING;
    this.onopen = null;
    this.onmessage = null;
    this.onerror = null;
    this.onclose = null;
    this._listeners = {};
    this._handle = null;

    var order = options.transports || DEFAULT_TRANSPORTS;
    var chosen = null;
    for (var i = 0; i < order.length && !chosen; i++) {
      var t = transports[order[i]];
      if (t && t.available()) {
        chosen = t;
        this.transport = order[i];
      }
    }

    var self = this;
    if (!chosen) {
      later(function () {
        self._fire("error", {});
        self._closed(1006, "No transport available", false);
      });
      return;
    }
    this._handle = chosen.open(this.url, protocols, {
      open: function (protocol) {
        if (self.readyState !== CONNECTING) return;
        self.protocol = protocol || "";
        self.readyState = OPEN;
        self._fire("open", {});
      },
      message: function (data) {
        if (self.readyState === OPEN) self._fire("message", { data: data });
      },
      error: function () {
        if (self.readyState !== CLOSED) self._fire("error", {});
      },
      close: function (code, reason, wasClean) {
        self._closed(code, reason, wasClean);
      }
    }, options);
  }

  qirWebSocket.CONNECTING = qirWebSocket.prototype.CONNECTING = CONNECTING;
  qirWebSocket.OPEN = qirWebSocket.prototype.OPEN = OPEN;
  qirWebSocket.CLOSING = qirWebSocket.prototype.CLOSING = CLOSING;
  qirWebSocket.CLOSED = qirWebSocket.prototype.CLOSED = CLOSED;

  // The transports that this browser offers, in the default order.
  qirWebSocket.availableTransports = function () {
    var names = [];
    for (var i = 0; i < DEFAULT_TRANSPORTS.length; i++) {
      var t = transports[DEFAULT_TRANSPORTS[i]];
      if (t && t.available()) names.push(DEFAULT_TRANSPORTS[i]);
    }
    return names;
  };

  qirWebSocket.prototype.send = function (data) {
    if (this.readyState === CONNECTING) throw new Error("qirWebSocket is still connecting");
    if (this.readyState !== OPEN) return false;
    this._handle.send(data);
    return true;
  };

  qirWebSocket.prototype.close = function (code, reason) {
    if (code !== undefined && code !== 1000 && (code < 3000 || code > 4999))
      throw new RangeError("Close code must be 1000 or 3000-4999: " + code);
    if (this.readyState === CLOSING || this.readyState === CLOSED) return;
    this.readyState = CLOSING;
    if (this._handle) this._handle.close(code, reason);
  };

  Object.defineProperty(qirWebSocket.prototype, "bufferedAmount", {
    get: function () {
      return this._handle && this._handle.bufferedAmount ? this._handle.bufferedAmount() : 0;
    }
  });

  qirWebSocket.prototype.addEventListener = function (type, listener) {
    var list = this._listeners[type] || (this._listeners[type] = []);
    if (list.indexOf(listener) < 0) list.push(listener);
  };

  qirWebSocket.prototype.removeEventListener = function (type, listener) {
    var list = this._listeners[type];
    if (!list) return;
    var i = list.indexOf(listener);
    if (i >= 0) list.splice(i, 1);
  };

  qirWebSocket.prototype._fire = function (type, fields) {
    var event = { type: type, target: this };
    for (var k in fields) if (Object.prototype.hasOwnProperty.call(fields, k)) event[k] = fields[k];
    var handlers = [];
    if (typeof this["on" + type] === "function") handlers.push(this["on" + type]);
    handlers = handlers.concat(this._listeners[type] || []);
    for (var i = 0; i < handlers.length; i++) {
      try {
        handlers[i].call(this, event);
      } catch (e) {
        // One failing handler neither stops the others nor the connection.
        later(function () { throw e; });
      }
    }
  };

  qirWebSocket.prototype._closed = function (code, reason, wasClean) {
    if (this.readyState === CLOSED) return;
    this.readyState = CLOSED;
    this._fire("close", { code: code || 1006, reason: reason || "", wasClean: !!wasClean });
  };

  global.qirWebSocket = qirWebSocket;
})(this);
