// Service worker of the subscription page: shows each pushed message as a
// notification and opens (or focuses) its "data"."url" on click.
'use strict';

self.addEventListener('push', function (event) {
  var message = {};
  if (event.data) {
    try {
      message = event.data.json();
    } catch (e) {
      message = { body: event.data.text() };
    }
  }
  var title = message.title || 'Notification';
  var options = {};
  for (var name in message) {
    if (name !== 'title' && Object.prototype.hasOwnProperty.call(message, name)) options[name] = message[name];
  }
  event.waitUntil(self.registration.showNotification(title, options));
});

self.addEventListener('notificationclick', function (event) {
  event.notification.close();
  var url = event.notification.data && event.notification.data.url;
  if (!url) return;
  event.waitUntil(
    self.clients.matchAll({ type: 'window', includeUncontrolled: true }).then(function (windows) {
      for (var i = 0; i < windows.length; ++i) {
        if (windows[i].url === url && 'focus' in windows[i]) return windows[i].focus();
      }
      if (self.clients.openWindow) return self.clients.openWindow(url);
    })
  );
});
