/*
 * Builds the login request and the logout message, and decodes the server's answer to a login.
 * MQTTReporter publishes the request and hands the answer to parseLoginResp; the logout message is
 * registered as the client's will. The functions share no state, and decoding failures come back
 * as errors.
 */
#include "reporter/protocol.h"

#include "runtime/format.h"
#include "runtime/json.h"

namespace reporter {

using rt::json::Json;

bool isDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // A plain range test depends on no locale and also rejects bytes that are negative as char.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The DUI becomes a level of topic names, so digits alone keep out "/", "+" and "#".
bool IsDUI(std::string_view text) { return text.size() == 14 && isDecimal(text); }

std::string BuildLoginRequest(const std::string& imei, const std::string& iccid,
                              const std::string& rssi, const std::string& appVersion,
                              const std::string& inheritDUI) {
  Json params = Json::object();
  params["deviceType"] = "33";
  params["imei"] = imei;
  params["iccid"] = iccid;
  params["rssi"] = rssi;
  params["appVersion"] = appVersion;
  // Left out entirely when there is nothing to inherit, rather than sent as an empty string.
  if (!inheritDUI.empty()) params["inheritDUI"] = inheritDUI;
  Json req = Json::object();
  req["jsonrpc"] = "2.0";
  req["method"] = "login";
  req["params"] = std::move(params);
  req["id"] = 1;
  return rt::json::Encode(req);
}

// Names the station by IMEI because the will is fixed before the login, when no DUI is known yet.
std::string BuildLogoutMessage(const std::string& imei) {
  Json req = Json::object();
  req["jsonrpc"] = "2.0";
  req["method"] = "logout";
  req["params"] = Json::object({{"imei", imei}});
  req["id"] = 1;
  return rt::json::Encode(req);
}

rt::Result<LoginResult> parseLoginResp(std::string_view payload) {
  auto doc = rt::json::Parse(payload);
  if (!doc) return rt::Fail(doc.error());
  if (!doc->is_object()) return rt::Fail("json: cannot unmarshal non-object into rpcResponse");

  // The envelope is decoded whole first, so a member of the wrong type fails it.
  std::string jsonrpc;
  int64_t id = 0;
  std::optional<nlohmann::json> result, error;
  for (auto st : {rt::json::Get(*doc, "jsonrpc", jsonrpc), rt::json::Get(*doc, "id", id),
                  rt::json::GetRaw(*doc, "result", result),
                  rt::json::GetRaw(*doc, "error", error)}) {
    if (!st) return rt::Fail(st.error());
  }
  // An error of null counts as none; a real one wins even when a result is present.
  if (error && !error->is_null()) {
    if (!error->is_object()) return rt::Fail("json: cannot unmarshal non-object into rpcError");
    int64_t code = 0;
    std::string message;
    if (auto st = rt::json::Get(*error, "code", code); !st) return rt::Fail(st.error());
    if (auto st = rt::json::Get(*error, "message", message); !st) return rt::Fail(st.error());
    return rt::Fail(rt::Errorf("服务器返回错误: %d, %s", code, message));
  }
  // A missing result fails here, whereas a null one leaves the DUI empty and fails the check
  // below.
  if (!result) return rt::Fail("unexpected end of JSON input");
  LoginResult out;
  if (!result->is_null()) {
    if (!result->is_object()) return rt::Fail("json: cannot unmarshal non-object into login result");
    if (auto st = rt::json::Get(*result, "imei", out.imei); !st) return rt::Fail(st.error());
    if (auto st = rt::json::Get(*result, "DUI", out.dui); !st) return rt::Fail(st.error());
  }
  if (!IsDUI(out.dui)) return rt::Fail(rt::Errorf("无效DUI: %q", out.dui));
  return out;
}

}  // namespace reporter
