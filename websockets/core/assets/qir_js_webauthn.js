/* WebAuthn browser helpers: turn an options reply of the relying party into
   a navigator.credentials call and the credential back into the JSON that the
   verify endpoints read. Every binary member travels as base64url. */
(function (global) {
  "use strict";

  function toBase64Url(buffer) {
    var bytes = new Uint8Array(buffer), text = "";
    for (var i = 0; i < bytes.length; i++) text += String.fromCharCode(bytes[i]);
    return btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  function fromBase64Url(text) {
    var b64 = String(text).replace(/-/g, "+").replace(/_/g, "/");
    while (b64.length % 4) b64 += "=";
    var raw = atob(b64), bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  function descriptors(list) {
    return (list || []).map(function (c) {
      var d = { type: c.type || "public-key", id: fromBase64Url(c.id) };
      if (c.transports && c.transports.length) d.transports = c.transports;
      return d;
    });
  }

  function creationOptions(json) {
    var o = Object.assign({}, json);
    o.challenge = fromBase64Url(json.challenge);
    o.user = Object.assign({}, json.user, { id: fromBase64Url(json.user.id) });
    o.pubKeyCredParams = (json.pubKeyCredParams || []).map(function (p) {
      return { type: p.type, alg: Number(p.alg) };
    });
    o.excludeCredentials = descriptors(json.excludeCredentials);
    if (o.hints && !o.hints.length) delete o.hints;
    return o;
  }

  function requestOptions(json) {
    var o = Object.assign({}, json);
    o.challenge = fromBase64Url(json.challenge);
    o.allowCredentials = descriptors(json.allowCredentials);
    if (o.hints && !o.hints.length) delete o.hints;
    delete o.attestation;
    delete o.attestationFormats;
    return o;
  }

  function registrationJSON(cred) {
    var r = cred.response;
    return {
      id: cred.id,
      rawId: toBase64Url(cred.rawId),
      type: cred.type,
      authenticatorAttachment: cred.authenticatorAttachment || undefined,
      clientExtensionResults: cred.getClientExtensionResults ? cred.getClientExtensionResults() : {},
      response: {
        clientDataJSON: toBase64Url(r.clientDataJSON),
        attestationObject: toBase64Url(r.attestationObject),
        transports: r.getTransports ? r.getTransports() : []
      }
    };
  }

  function authenticationJSON(cred) {
    var r = cred.response;
    return {
      id: cred.id,
      rawId: toBase64Url(cred.rawId),
      type: cred.type,
      authenticatorAttachment: cred.authenticatorAttachment || undefined,
      clientExtensionResults: cred.getClientExtensionResults ? cred.getClientExtensionResults() : {},
      response: {
        clientDataJSON: toBase64Url(r.clientDataJSON),
        authenticatorData: toBase64Url(r.authenticatorData),
        signature: toBase64Url(r.signature),
        userHandle: r.userHandle ? toBase64Url(r.userHandle) : ""
      }
    };
  }

  function post(url, body) {
    return fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body)
    }).then(function (res) {
      return res.json().then(function (json) {
        if (!res.ok) throw new Error(typeof json.error === "string" ? json.error : JSON.stringify(json.error));
        return json;
      });
    });
  }

  function register(optionsUrl, verifyUrl, request) {
    return post(optionsUrl, request).then(function (options) {
      return navigator.credentials.create({ publicKey: creationOptions(options) });
    }).then(function (cred) {
      return post(verifyUrl, registrationJSON(cred));
    });
  }

  function authenticate(optionsUrl, verifyUrl, request) {
    return post(optionsUrl, request).then(function (options) {
      return navigator.credentials.get({ publicKey: requestOptions(options) });
    }).then(function (cred) {
      return post(verifyUrl, authenticationJSON(cred));
    });
  }

  global.qirWebAuthn = {
    toBase64Url: toBase64Url,
    fromBase64Url: fromBase64Url,
    creationOptions: creationOptions,
    requestOptions: requestOptions,
    registrationJSON: registrationJSON,
    authenticationJSON: authenticationJSON,
    register: register,
    authenticate: authenticate
  };
})(window);
