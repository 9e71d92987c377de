// Subscription page script: registers the service worker, subscribes with the
// server's VAPID public key and posts the subscription to the server.
(function () {
  'use strict';
  var serviceWorkerUrl = '<#serviceworker_js>';
  var vapidPublicKeyUrl = '<#vapidpublickey_url>';
  var subscriptionUrl = '<#subscription_url>';
  var unsubscriptionUrl = '<#unsubscription_url>';
  var button = document.getElementById('qirWebPushButton');
  var statusText = document.getElementById('qirWebPushStatus');
  var registration = null;

  function setStatus(text) {
    if (statusText) statusText.textContent = text;
  }

  function urlBase64ToUint8Array(text) {
    var padding = '='.repeat((4 - (text.length % 4)) % 4);
    var base64 = (text + padding).replace(/-/g, '+').replace(/_/g, '/');
    var raw = window.atob(base64);
    var out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; ++i) out[i] = raw.charCodeAt(i);
    return out;
  }

  function post(url, subscription) {
    return fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ subscription: subscription })
    }).then(function (response) {
      if (!response.ok) throw new Error('the server answered ' + response.status);
      return response;
    });
  }

  function showState(subscription) {
    if (!button) return;
    button.disabled = false;
    button.textContent = subscription ? 'Unsubscribe' : 'Subscribe';
    setStatus(subscription ? 'Subscribed to push messages.' : 'Not subscribed.');
  }

  function subscribe() {
    return fetch(vapidPublicKeyUrl)
      .then(function (response) { return response.text(); })
      .then(function (key) {
        return registration.pushManager.subscribe({
          userVisibleOnly: true,
          applicationServerKey: urlBase64ToUint8Array(key.trim())
        });
      })
      .then(function (subscription) {
        return post(subscriptionUrl, subscription).then(function () { return subscription; });
      });
  }

  function unsubscribe(subscription) {
    return subscription.unsubscribe().then(function () {
      return post(unsubscriptionUrl, subscription);
    });
  }

  function toggle() {
    button.disabled = true;
    registration.pushManager.getSubscription()
      .then(function (subscription) {
        return subscription ? unsubscribe(subscription).then(function () { return null; }) : subscribe();
      })
      .then(showState)
      .catch(function (e) {
        setStatus('Push messages failed: ' + e.message);
        button.disabled = false;
      });
  }

  if (!('serviceWorker' in navigator) || !('PushManager' in window)) {
    setStatus('This browser does not support push messages.');
    return;
  }
  navigator.serviceWorker.register(serviceWorkerUrl)
    .then(function (r) {
      registration = r;
      if (button) button.addEventListener('click', toggle);
      return r.pushManager.getSubscription();
    })
    .then(showState)
    .catch(function (e) { setStatus('The service worker could not be registered: ' + e.message); });
})();
