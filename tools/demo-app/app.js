// Demo web application: every action is a call to "/api" on the gateway,
// which relays it to the installation's connector.
"use strict";

async function api(params, method) {
  const body = new URLSearchParams(params).toString();
  const response = method === "POST"
    ? await fetch("/api", {method: "POST", body, headers: {"Content-Type": "application/x-www-form-urlencoded"}})
    : await fetch("/api?" + body);
  return {status: response.status, text: await response.text()};
}

function on(id, event, handler) {
  const element = document.getElementById(id);
  if (element) element.addEventListener(event, handler);
}

on("login-form", "submit", async (event) => {
  event.preventDefault();
  const message = document.getElementById("login-message");
  message.textContent = "Anmeldung läuft …";
  const result = await api({user: document.getElementById("user").value,
                            password: document.getElementById("password").value}, "POST");
  if (result.text === "1") {
    location.href = "/";
  } else {
    message.textContent = result.text === "3" ? "Der Dienst ist nicht erreichbar." : "Anmeldung fehlgeschlagen.";
  }
});

on("resetpw-form", "submit", async (event) => {
  event.preventDefault();
  await api({action: "resetpw", user: document.getElementById("reset-user").value}, "POST");
  document.getElementById("resetpw-message").textContent =
    "Falls der Benutzer bekannt ist, kommt gleich eine E-Mail mit dem Link.";
});

on("api-form", "submit", async (event) => {
  event.preventDefault();
  const out = document.getElementById("api-result");
  const result = await api({action: "echo", text: document.getElementById("api-text").value});
  out.textContent = result.text;
});

on("logout", "click", async () => {
  await api({LogMeOut: "1"});
  location.href = "/";
});
