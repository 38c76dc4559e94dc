// The demo pages: the login page (pre-login data, the login post, and the code of a mail link when the
// link's entry led here) and the page after it (the device data, a customisation round trip and one key of
// an RPC server, all through the gateway).
var demo = (function () {
  function show(id, text) { document.getElementById(id).textContent = text; }

  // One gateway request: the object of fetch keys; the answer object.
  function gateway(keys) {
    return fetch("/common.html", {
      method: "POST",
      credentials: "same-origin",
      headers: {"Content-Type": "application/json", "token": sessionStorage.getItem("kroyToken") || ""},
      body: JSON.stringify(keys)
    }).then(function (r) { return r.text(); }).then(function (t) { return JSON.parse(t); });
  }

  function loginPage() {
    // A login renews the session's id: a pre-login answer that came after it would set the cookie of a
    // new session not logged in, so a login waits for the pre-login data.
    // The login gives the session its language ("zh_CN" or "en"): the browser's, as the pre-login data
    // tell it, in the same two kinds as the banner.
    var language = "zh_CN";
    var preLogin = fetch("/prelogin.html", {credentials: "same-origin"})
      .then(function (r) { return r.json(); })
      .then(function (d) {
        language = d.langfrombrows === "zh_CN" ? "zh_CN" : "en";
        show("banner", d.isAlertOn ? (language === "zh_CN" ? d.alertZh : d.alertEn) : "");
        show("oem", String(d.oem));
      })
      .catch(function (e) { show("oem", "error: " + e); });
    // Either login's answer carries the session's token on success.
    function enter(path, body) {
      preLogin
        .then(function () { return fetch(path, {method: "POST", credentials: "same-origin", body: JSON.stringify(body)}); })
        .then(function (r) { return r.json(); })
        .then(function (a) {
          if (a.kroyToken) {
            sessionStorage.setItem("kroyToken", a.kroyToken);
            window.location.href = "demo.html";
          } else {
            show("result", "login failed: " + JSON.stringify(a));
          }
        })
        .catch(function (e) { show("result", "login failed: " + e); });
    }
    document.getElementById("form").addEventListener("submit", function (ev) {
      ev.preventDefault();
      enter("/login", {username: document.getElementById("username").value,
                       password: document.getElementById("password").value,
                       language: language});
    });
    // A mail link's entry sends the browser here with "first_login" in the query: the mail's code logs in.
    var mail = document.getElementById("mailform");
    mail.hidden = !/[?&]first_login=/.test(window.location.search);
    mail.addEventListener("submit", function (ev) {
      ev.preventDefault();
      enter("/maildecode", {code: document.getElementById("code").value});
    });
  }

  function demoPage() {
    var lang = 1, vsys = "public";
    gateway({getDeviceBasicData: {funcName: "getDeviceBasicData"}})
      .then(function (a) {
        var d = a.getDeviceBasicData;
        show("device", JSON.stringify(d, null, 1));
        if (d && d.language && d.language !== "zh_CN") lang = 0;
        if (d && d.vfwName) vsys = d.vfwName;
        var stamp = "demo-" + Date.now();
        return gateway({setDefined: {funcName: "setDefined", language: lang, vsys: vsys, type: "demo", data: {stamp: stamp}}})
          .then(function () {
            return gateway({getDefined: {funcName: "getDefined", language: lang, vsys: vsys, typeList: ["demo"]}});
          })
          .then(function (g) { show("defined", JSON.stringify(g.getDefined)); });
      })
      .then(function () {
        return gateway({getDemoData: {funcName: "getDemoData", language: lang, vsys: vsys}});
      })
      .then(function (r) {
        show("rpc", JSON.stringify(r.getDemoData));
        show("status", "done");
      })
      .catch(function (e) { show("status", "error: " + e); });
  }

  return {loginPage: loginPage, demoPage: demoPage};
})();
