// The AAA transport against the simulated AAA service on a port of its own: records on the wire,
// waits and their keys, deliveries, bad input, forced logouts and a broken link.
#include "service/auth/processreq/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/rt/eventually.h"
#include "common/rt/go.h"
#include "devsim/testing/aaasim_process.h"
#include "platform/gralo_mesh/testing.h"
#include "platform/mesh_admin_auth/codec.h"
#include "ziv/core/logs/capture.h"

namespace pr = service::auth::processreq;
using aaasim_testing::AaaSimProcess;
using aaasim_testing::Event;
using aaasim_testing::Fields;
using aaasim_testing::Num;
using common::rt::Eventually;
using gralo_mesh_testing::Frame;
using namespace std::chrono_literals;

namespace {

auto& Cap() { return ziv::core::logs::testing::Capture(); }

// One simulated AAA service and one link for the whole binary, as in the worker.
class Link : public ::testing::Environment {
 public:
  void SetUp() override {
    Cap();
    sim = new AaaSimProcess(AAASIM_PATH);
    ASSERT_GT(sim->Port(), 0);
    pr::StartAuthTasks();
    ASSERT_FALSE(pr::InitMeshAt("127.0.0.1", 0, "127.0.0.1", sim->Port()));
    ASSERT_TRUE(pr::IsMeshConnected());
    ASSERT_FALSE(sim->WaitFor("conn").empty());  // the service has taken the connection
    pr::initNumGen();
  }
  static AaaSimProcess* sim;
};
AaaSimProcess* Link::sim = nullptr;
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Link);

AaaSimProcess& Sim() { return *Link::sim; }

// A command the service must take.
void Do(const std::string& line) { Sim().Cmd(line); }

// The fields of the last event of the kind and message whose field key holds value, once recorded
// (the records come on a pipe of their own, behind the frames).
boost::json::object FieldsWhere(const std::string& ev, const std::string& msg, const char* key, uint64_t value) {
  boost::json::object got;
  Eventually([&] {
    auto all = Sim().Of(ev, msg);
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const auto& f = Fields(*it);
      if (f.contains(key) && Num(f, key) == value) {
        got = f;
        return true;
      }
    }
    return false;
  });
  return got;
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

// The message the service sends with the fields given (a JSON object's members) under a fresh
// key, as the worker receives it.
pr::AuthMsgPtr Injected(const std::string& msg, const std::string& keyField, const std::string& fields) {
  uint32_t key = pr::GenTransNum();
  EXPECT_FALSE(pr::initRecvChannel(key));
  Do("send " + msg + " {\"" + keyField + "\":" + std::to_string(key) + "," + fields + "}");
  pr::AuthMsgPtr got;
  EXPECT_FALSE(pr::waitMsg(key, 20s, got));
  pr::destroyRecvChannel(key);
  return got;
}

// The payload of a verdict under the key (trans_id) with the result, as the AAA service packs it.
std::string AckPayload(uint32_t transId, uint32_t result) {
  Nac_AdminAuthenAckMsg_struct a{};
  a.trans_id = transId;
  a.result = result;
  std::string out;
  EXPECT_EQ(nac::Pack(nac::AdminAuthenAck(), &a, out), 0);
  return out;
}

std::shared_ptr<pr::AdminAuthenReqMsg> Login(const std::string& user, const std::string& pw, const std::string& ip) {
  auto m = std::make_shared<pr::AdminAuthenReqMsg>();
  m->SourceIndex = m->LineIndex = pr::GenTransNum();
  m->DestIndex = 0xFFFFFFFF;
  m->TransID = pr::GenTransNum();
  m->TransNumber = pr::GenTransNum();
  m->PortType = 5;
  m->AccessType = 20;
  m->IsSupportVsys = true;
  m->UserName = user;
  m->Password = pw;
  m->IP = pr::ParseIP(ip);
  return m;
}

// Waits until the message was received by the worker's dispatch (its log line counted n times).
bool Dispatched(const std::string& line, int n) {
  return Eventually([&] { return Cap().Count(line) >= n; });
}

// The link works: a login round trip. Returns the login's transaction id.
uint32_t ExpectLinkWorks() {
  auto req = Login("admin", "Admin@123", "10.0.0.1");
  pr::AuthMsgPtr ans;
  EXPECT_FALSE(pr::procAuthMsgByTransId(req, 20s, &ans));
  auto ack = std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(ans);
  EXPECT_TRUE(ack && ack->Result == 0);
  return req->TransID;
}

// The number of frames the service has recorded once everything sent before has been recorded: a
// login round trip on the one stream, and its own record (the records come on a pipe of their own).
size_t SettledRecvCount() {
  uint32_t id = ExpectLinkWorks();
  size_t n = 0;
  EXPECT_TRUE(Eventually([&] {
    auto all = Sim().Of("recv");
    n = all.size();
    if (all.empty() || !all.back().contains("fields")) return false;
    const auto& f = Fields(all.back());
    return f.contains("trans_id") && Num(f, "trans_id") == id;
  }));
  return n;
}

TEST(AuthTransport, RequestsTravelWithTheirFieldsAndAnswersComeBackUnderTheirKeys) {
  // A login, keyed by its transaction id.
  auto req = Login("admin", "Admin@123", "::ffff:192.0.2.1");
  pr::AuthMsgPtr ans;
  ASSERT_FALSE(pr::procAuthMsgByTransId(req, 20s, &ans));
  auto ack = std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(ans);
  ASSERT_TRUE(ack);
  const auto f = FieldsWhere("recv", "AdminAuthenReq", "trans_id", req->TransID);
  EXPECT_EQ(f.at("user_name").as_string(), "admin");
  EXPECT_EQ(f.at("password").as_string(), "Admin@123");
  EXPECT_EQ(Num(f, "ipv4_addr"), 0xC0000201u);  // the IPv4-mapped address travels as IPv4
  EXPECT_EQ(f.at("ipv6_addr").as_string(), "::");
  EXPECT_EQ(Num(f, "source_index"), req->SourceIndex);
  EXPECT_EQ(Num(f, "line_index"), req->SourceIndex);
  EXPECT_EQ(Num(f, "dest_index"), 0xFFFFFFFFu);
  EXPECT_EQ(Num(f, "trans_id"), req->TransID);
  EXPECT_EQ(Num(f, "trans_number"), req->TransNumber);
  EXPECT_EQ(Num(f, "port_type"), 5u);
  EXPECT_EQ(Num(f, "is_support_vsys"), 1u);
  EXPECT_EQ(Num(f, "is_reauthen"), 0u);
  const auto sent = FieldsWhere("send", "AdminAuthenAck", "trans_id", req->TransID);
  EXPECT_EQ(ack->Result, 0u);
  EXPECT_EQ(ack->TransID, req->TransID);
  EXPECT_EQ(ack->TransNumber, req->TransNumber);
  EXPECT_EQ(ack->DestIndex, req->SourceIndex);
  EXPECT_EQ(ack->SourceIndex, Num(sent, "source_index"));
  EXPECT_EQ(ack->UserLevel, 3u);
  EXPECT_EQ(ack->UserGroupID, 1u);
  EXPECT_EQ(ack->AuthenMethod, 2u);
  EXPECT_EQ(ack->UserName, "admin");
  EXPECT_EQ(ack->FtpDir, "");  // not read
  EXPECT_EQ(ack->FtpDirLen, 1u);

  // Its logout, keyed by the transaction number that the answer echoes.
  auto down = std::make_shared<pr::AdminDownReqMsg>();
  down->SourceIndex = req->SourceIndex;
  down->DestIndex = ack->SourceIndex;
  down->DownReason = 1;
  down->TransNumber = pr::GenTransNum();
  ASSERT_FALSE(pr::processAuthMsg(down, pr::kKeyTransNumber, 20s, &ans));
  auto dack = std::dynamic_pointer_cast<pr::AdminDownAckMsg>(ans);
  ASSERT_TRUE(dack);
  EXPECT_EQ(dack->Result, 0u);
  EXPECT_EQ(dack->GetTransId(), down->TransNumber);
  const auto df = FieldsWhere("recv", "AdminDownReq", "trans_number", down->TransNumber);
  EXPECT_EQ(Num(df, "dest_index"), ack->SourceIndex);
  EXPECT_EQ(Num(df, "down_reason"), 1u);
  EXPECT_EQ(Num(df, "trans_id"), 0u);

  // An account creation, keyed by its transaction number; the service type gets bit 0x200.
  auto create = std::make_shared<pr::AdminDefaultUserCreateReqMsg>();
  create->TransNumber = pr::GenTransNum();
  create->UserName = "root";
  create->Password = create->PasswordConfirm = "Root@12345";
  create->ServiceType = 2;
  create->IsForceChangePwd = 1;
  ASSERT_FALSE(pr::procAuthMsgByTransId(create, 20s, &ans));
  auto cack = std::dynamic_pointer_cast<pr::AdminDefaultUserCreateAckMsg>(ans);
  ASSERT_TRUE(cack);
  EXPECT_EQ(cack->Result, 0u);
  const auto cf = FieldsWhere("recv", "AdminDefaultUserCreateReq", "trans_number", create->TransNumber);
  EXPECT_EQ(Num(cf, "service_type"), 0x202u);
  EXPECT_EQ(Num(cf, "isForceChangePwd"), 1u);
  EXPECT_EQ(cf.at("password_confirm").as_string(), "Root@12345");

  // An IPv6 client and an unknown password.
  auto bad = Login("audit", "wrong", "2001:db8::7");
  ASSERT_FALSE(pr::procAuthMsgByTransId(bad, 20s, &ans));
  auto back = std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(ans);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Result, 1u);
  EXPECT_EQ(back->FailReason, 130u);
  const auto bf = FieldsWhere("recv", "AdminAuthenReq", "trans_id", bad->TransID);
  EXPECT_EQ(Num(bf, "ipv4_addr"), 0u);
  EXPECT_EQ(bf.at("ipv6_addr").as_string(), "2001:db8::7");
}

// The answer to a prompt, as the password dialogue builds it.
std::shared_ptr<pr::UserInteractAckMsg> Answer(const pr::UserInteractReqMsg& prompt, const std::string& input) {
  auto a = std::make_shared<pr::UserInteractAckMsg>();
  a->TransID = prompt.TransID;
  a->TransNumber = prompt.TransNumber;
  a->SourceIndex = prompt.DestIndex;
  a->DestIndex = prompt.SourceIndex;
  a->InteractReason = prompt.InteractReason;
  a->UserInput = input;
  return a;
}

TEST(AuthTransport, ChallengesAndThePasswordDialogueTravelUnderTheLoginsKey) {
  // A challenge: result 2 with the service's index, then the code as the password under that index.
  Do(R"(rule {"user":"admin","do":"challenge","code":"864209","times":2})");
  for (const char* code : {"864209", "000000"}) {
    SCOPED_TRACE(code);
    auto req = Login("admin", "Admin@123", "10.0.0.1");
    pr::AuthMsgPtr ans;
    ASSERT_FALSE(pr::procAuthMsgByTransId(req, 20s, &ans));
    auto ack = std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(ans);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->Result, 2u);
    auto answer = Login("admin", code, "10.0.0.1");
    answer->SourceIndex = req->SourceIndex;
    answer->DestIndex = ack->SourceIndex;
    ASSERT_FALSE(pr::procAuthMsgByTransId(answer, 20s, &ans));
    auto verdict = std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(ans);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->Result, std::string(code) == "864209" ? 0u : 1u);
    EXPECT_EQ(verdict->SourceIndex, ack->SourceIndex);
  }

  // An expired password: the prompts come one by one under the login's transaction id.
  Do(R"(account {"name":"old","password":"Old@12345","state":"expired"})");
  auto req = Login("old", "Old@12345", "10.0.0.1");
  pr::AuthMsgPtr ans;
  ASSERT_FALSE(pr::procAuthMsgByTransId(req, 20s, &ans));
  auto prompt = std::dynamic_pointer_cast<pr::UserInteractReqMsg>(ans);
  ASSERT_TRUE(prompt);
  EXPECT_NE(prompt->InteractPrompt.find("Warning: The password is already expired"), std::string::npos);
  EXPECT_EQ(prompt->UserName, "old");
  EXPECT_EQ(prompt->DestIndex, req->SourceIndex);
  struct Step {
    const char* input;
    const char* next;
  } steps[] = {{"", "The password needs to be changed. Change now? [Y/N]:"},
               {"Y", "Please enter old password:"},
               {"Old@12345", "Please enter new password:"},
               {"New@12345", "Please confirm new password:"}};
  for (auto& st : steps) {
    SCOPED_TRACE(st.next);
    uint32_t number = prompt->TransNumber;
    ASSERT_FALSE(pr::procAuthMsgByTransId(Answer(*prompt, st.input), 20s, &ans));
    prompt = std::dynamic_pointer_cast<pr::UserInteractReqMsg>(ans);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->InteractPrompt, st.next);
    EXPECT_NE(prompt->TransNumber, number);  // each prompt has a number of its own
  }
  // The confirmation gets two messages: the success prompt, then the verdict.
  ASSERT_FALSE(pr::initRecvChannel(req->TransID));
  pr::SendQueue().Send(Answer(*prompt, "New@12345"));
  pr::AuthMsgPtr first, second;
  ASSERT_FALSE(pr::waitMsg(req->TransID, 20s, first));
  ASSERT_FALSE(pr::waitMsg(req->TransID, 20s, second));
  pr::destroyRecvChannel(req->TransID);
  auto done = std::dynamic_pointer_cast<pr::UserInteractReqMsg>(first);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->InteractPrompt, "The password has been changed successfully.");
  auto verdict = std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(second);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->Result, 0u);
  // The new password is the account's now.
  ASSERT_FALSE(pr::procAuthMsgByTransId(Login("old", "New@12345", "10.0.0.1"), 20s, &ans));
  EXPECT_EQ(std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(ans)->Result, 0u);
}

TEST(AuthTransport, ReceivedRecordsConvertFieldByField) {
  struct Case {
    const char* fields;
    std::function<void(const pr::AuthMsgPtr&)> check;
  } cases[] = {
      {R"("lastlogin_ipv4":65535,"lastlogin_ipv6":"2001:db8::5","lastlogin_time":1700000000,"loginfail_cnt":3,)"
       R"("user_name":"admin","fail_reason":4294967294,"idle_timeout":900,"file_author_type":6,"authen_method":3)",
       [](const pr::AuthMsgPtr& m) {
         auto a = std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(m);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->LastLoginIp, "2001:db8::5");
         EXPECT_EQ(a->LastLoginTime, 1700000000u);
         EXPECT_EQ(a->LoginFailCnt, 3u);
         EXPECT_EQ(a->FailReason, 0xFFFFFFFEu);
         EXPECT_EQ(a->IdleTimeout, 900u);
         EXPECT_EQ(a->FileAuthorType, 6u);
         EXPECT_EQ(a->AuthenMethod, 3u);
       }},
      {R"("lastlogin_ipv4":3221225985,"user_name":"audit")",
       [](const pr::AuthMsgPtr& m) {
         auto a = std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(m);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->LastLoginIp, "192.0.2.1");
         EXPECT_EQ(a->UserName, "audit");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fields);
    c.check(Injected("AdminAuthenAck", "trans_id", c.fields));
  }
  // A prompt: the worker keeps its prompt, reason and password rules, never its input length or type.
  Cap().Clear();
  auto p = std::dynamic_pointer_cast<pr::UserInteractReqMsg>(
      Injected("UserInteractReq", "trans_id",
               R"("trans_number":9,"source_index":11,"dest_index":12,"interact_prompt":"Please enter old password:",)"
               R"("max_input_len":32,"interact_type":7,"interact_reason":2,"access_type":20,"interact_timeout":120,)"
               R"("min_pwd_len":8,"pwd_complexity":2)"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->InteractPrompt, "Please enter old password:");
  EXPECT_EQ(p->TransNumber, 9u);
  EXPECT_EQ(p->SourceIndex, 11u);
  EXPECT_EQ(p->DestIndex, 12u);
  EXPECT_EQ(p->InteractReason, 2u);
  EXPECT_EQ(p->AccessType, 20u);
  EXPECT_EQ(p->InteractTimeout, 120u);
  EXPECT_EQ(p->MinPwdLen, 8u);
  EXPECT_EQ(p->ComplexType, 2u);
  EXPECT_EQ(p->MaxInputLen, 0u);
  EXPECT_EQ(p->InteractType, 0u);
  EXPECT_EQ(p->UserName, "");  // sent empty: logged
  EXPECT_EQ(Cap().LevelOf("invalid input point or length."), "Error");
  EXPECT_EQ(Cap().LevelOf("TOLV Server recv form AAA userInteractReqMsg msg."), "Info");
}

TEST(AuthTransport, AddressesDecideTheRecordBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ip;
    const char* err;
  } cases[] = {
      {"none", {}, "invalid remote ip"},
      {"five bytes", {1, 2, 3, 4, 5}, "can not specify ip type"},
      {"eight bytes", {0, 0, 0, 0, 0, 0, 0, 1}, "can not specify ip type"},
  };
  size_t before = SettledRecvCount();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Login("admin", "Admin@123", "");
    req->IP = c.ip;
    EXPECT_EQ(req->Send().Text(), c.err);
  }
  EXPECT_EQ(SettledRecvCount(), before + 1);  // only the settling login
  // Through the send task the failure is only logged; the requester's wait runs out.
  auto req = Login("admin", "Admin@123", "");
  EXPECT_EQ(pr::procAuthMsgByTransId(req, 200ms).Text(), "wait timeout");
  EXPECT_TRUE(Dispatched("[auth] sent msg failed, err is:invalid remote ip", 1));
}

// Watches what reaches the library's release call.
struct Released {
  static inline std::vector<std::string> secrets;  // the secret buffers' bytes at release
  static inline uint32_t userNameLen = 0;
  static void AuthenReq(Nac_AdminAuthenReqMsg_struct* n) {
    secrets.emplace_back(n->password, n->password_len);
    userNameLen = n->user_name_len;
    Nac_AdminAuthenReqMsg_free__unpacked(n);
  }
  static void InteractAck(Nac_UserInteractAckMsg_struct* n) {
    secrets.emplace_back(n->user_input, n->user_input_len);
    Nac_UserInteractAckMsg_free__unpacked(n);
  }
  static void CreateReq(Nac_AdminDefaultUserCreateReqMsg_struct* n) {
    secrets.emplace_back(n->password, n->password_len);
    secrets.emplace_back(n->password_confirm, n->password_confirm_len);
    Nac_AdminDefaultUserCreateReqMsg_free__unpacked(n);
  }
};

TEST(AuthTransport, SecretsAreZeroBeforeTheReleaseWhetherTheSendWorkedOrNot) {
  pr::NativeCalls saved = pr::Native();
  pr::Native().freeAuthenReq = &Released::AuthenReq;
  pr::Native().freeInteractAck = &Released::InteractAck;
  pr::Native().freeCreateReq = &Released::CreateReq;
  auto checkAllZero = [](size_t n) {
    ASSERT_EQ(Released::secrets.size(), n);
    for (const auto& s : Released::secrets) {
      EXPECT_FALSE(s.empty());
      EXPECT_EQ(s, std::string(s.size(), '\0'));
    }
    Released::secrets.clear();
  };
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed send" : "sent");
    if (fail) {
      pr::Native().sendAuthenReq = [](int, const Nac_AdminAuthenReqMsg_struct*, int) { return -1; };
      pr::Native().sendInteractAck = [](int, const Nac_UserInteractAckMsg_struct*, int) { return -1; };
      pr::Native().sendCreateReq = [](int, const Nac_AdminDefaultUserCreateReqMsg_struct*, int) { return -1; };
    }
    auto login = Login("admin", "Admin@123", "10.0.0.1");
    EXPECT_EQ(login->Send().Text(), fail ? "send CAdminAuthenReqMsg request message failed" : "");
    EXPECT_EQ(Released::userNameLen, 6u);  // five bytes and the NUL
    checkAllZero(1);
    pr::UserInteractAckMsg ack;
    ack.UserInput = "NewPass@1";
    EXPECT_EQ(ack.Send().Text(), fail ? "send CUserInteractAckMsg request message failed" : "");
    checkAllZero(1);
    pr::AdminDefaultUserCreateReqMsg create;
    create.UserName = "x";
    create.Password = "p1";
    create.PasswordConfirm = "p2";
    EXPECT_EQ(create.Send().Text(), fail ? "send CAdminDefaultUserCreateReqMsg request message failed" : "");
    checkAllZero(2);
  }
  pr::Native() = saved;
  // The records the AAA service sends are never sent by the worker.
  EXPECT_TRUE(pr::AdminAuthenAckMsg().Send());
  EXPECT_TRUE(pr::AdminDownAckMsg().Send());
}

TEST(AuthTransport, WaitsAndTheirKeys) {
  pr::AuthMsgPtr got;
  EXPECT_EQ(pr::waitMsg(1, common::rt::Duration::zero(), got).Text(), "invalid timeout");
  EXPECT_EQ(pr::waitMsg(pr::GenTransNum(), 1s, got).Text(), "channel not exist");

  // A key already awaited: nothing is sent.
  auto req = Login("admin", "Admin@123", "10.0.0.1");
  size_t before = SettledRecvCount();
  ASSERT_FALSE(pr::initRecvChannel(req->TransID));
  EXPECT_EQ(pr::procAuthMsgByTransId(req, 1s).Text(), "channel id already exist");
  EXPECT_TRUE(Cap().Has("[auth] channel id already exist: " + std::to_string(req->TransID)));
  pr::destroyRecvChannel(req->TransID);
  EXPECT_EQ(SettledRecvCount(), before + 1);

  // No answer: "wait timeout"; the answer that comes later finds nobody waiting.
  Do(R"(rule {"user":"late","do":"silent"})");
  auto late = Login("late", "x", "10.0.0.1");
  EXPECT_EQ(pr::procAuthMsgByTransId(late, 200ms).Text(), "wait timeout");
  Do("send AdminAuthenAck {\"trans_id\":" + std::to_string(late->TransID) + "}");
  EXPECT_TRUE(Dispatched("[auth] recv channel not exist, transId=" + std::to_string(late->TransID), 1));
  EXPECT_EQ(Cap().LevelOf("[auth] recv channel not exist, transId=" + std::to_string(late->TransID)), "Warn");

  // Two answers under one key: the first is the answer.
  uint32_t key = pr::GenTransNum();
  ASSERT_FALSE(pr::initRecvChannel(key));
  Do("send AdminAuthenAck {\"trans_id\":" + std::to_string(key) + ",\"result\":7}");
  Do("send AdminAuthenAck {\"trans_id\":" + std::to_string(key) + ",\"result\":8}");
  ASSERT_FALSE(pr::waitMsg(key, 20s, got));
  EXPECT_EQ(std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(got)->Result, 7u);
  pr::destroyRecvChannel(key);

  // An answer the service sends twice by itself: the first counts, the second finds no waiter or
  // waits in the queue that goes with it.
  Do(R"(rule {"user":"twice","do":"accept","twice":true})");
  auto twice = Login("twice", "x", "10.0.0.1");
  ASSERT_FALSE(pr::procAuthMsgByTransId(twice, 20s, &got));
  EXPECT_EQ(std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(got)->Result, 0u);
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    for (const auto& e : Sim().Of("send", "AdminAuthenAck")) n += Num(Fields(e), "trans_id") == twice->TransID;
    return n == 2;
  }));
}

TEST(AuthTransport, AFullReplyQueueDropsAtOnceAndReceivingGoesOn) {
  uint32_t key = pr::GenTransNum();
  ASSERT_FALSE(pr::initRecvChannel(key));
  int before = Cap().Count("[auth] without chan receive");
  for (int i = 0; i < 7; ++i)
    Do("send AdminAuthenAck {\"trans_id\":" + std::to_string(key) + ",\"result\":" + std::to_string(i) + "}");
  EXPECT_TRUE(Dispatched("[auth] without chan receive", before + 2));
  EXPECT_EQ(Cap().LevelOf("[auth] without chan receive"), "Error");
  ExpectLinkWorks();  // nothing held the receive thread up
  pr::AuthMsgPtr got;
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_FALSE(pr::waitMsg(key, 1s, got));
    EXPECT_EQ(std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(got)->Result, i);
  }
  pr::destroyRecvChannel(key);
}

TEST(AuthTransport, BadInputIsLoggedAndTheNextFrameIsHandled) {
  const std::string kAck = "[auth] TOLV Server recv from AAA CAdminAuthenAckMsg msg.";
  struct Case {
    const char* name;
    std::function<void(uint32_t key)> inject;  // bad input, then a valid verdict under key
    std::string line;                          // what the worker logs for the bad input ("": nothing)
    const char* level;
  } cases[] = {
      {"unknown identifier",
       [](uint32_t key) { Do("raw " + Hex(Frame(0x12345678, "abc") + Frame(0x9C1FB6C3, AckPayload(key, 0)))); },
       "[auth] recv unknow AAA msg", "Error"},
      {"short verdict",
       [](uint32_t key) { Do("raw " + Hex(Frame(0x9C1FB6C3, "abc") + Frame(0x9C1FB6C3, AckPayload(key, 0)))); },
       "[auth] unpack AAA msg failed, id=9c1fb6c3, len=3", "Error"},
      {"verdict with a byte too many",
       [](uint32_t key) {
         Do("raw " + Hex(Frame(0x9C1FB6C3, AckPayload(1, 0) + "x") + Frame(0x9C1FB6C3, AckPayload(key, 0))));
       },
       "[auth] unpack AAA msg failed, id=9c1fb6c3, len=" + std::to_string(AckPayload(1, 0).size() + 1), "Error"},
      {"short forced logout",
       [](uint32_t key) { Do("raw " + Hex(Frame(0x85208559, "abcd") + Frame(0x9C1FB6C3, AckPayload(key, 0)))); },
       "[auth] unpack AAA msg failed, id=85208559, len=4", "Error"},
      {"oversize frame",
       [](uint32_t key) {
         Do("raw " + Hex(Frame(0x9C1FB6C3, std::string(65537, 'z')) + Frame(0x9C1FB6C3, AckPayload(key, 0))));
       },
       "[auth] recv AAA msg too long, skipped", "Error"},
      {"split across writes",
       [](uint32_t key) {
         std::string f = Frame(0x9C1FB6C3, AckPayload(key, 0));
         Do("raw " + Hex(f.substr(0, 5)));
         Do("raw " + Hex(f.substr(5, 20)));
         Do("raw " + Hex(f.substr(25)));
       },
       "", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t key = pr::GenTransNum();
    ASSERT_FALSE(pr::initRecvChannel(key));
    int before = c.line.empty() ? 0 : Cap().Count(c.line);
    c.inject(key);
    pr::AuthMsgPtr got;
    EXPECT_FALSE(pr::waitMsg(key, 20s, got));
    pr::destroyRecvChannel(key);
    if (!c.line.empty()) {
      EXPECT_EQ(Cap().Count(c.line), before + 1);
      EXPECT_EQ(Cap().LevelOf(c.line), c.level);
    }
  }
  EXPECT_FALSE(Cap().Has("[auth] receive cut src=0, dest=0"));  // a refused forced logout starts nothing

  // Forty frames in one write: every one handled.
  std::string batch;
  std::vector<uint32_t> keys;
  for (int i = 0; i < 40; ++i) {
    keys.push_back(pr::GenTransNum());
    ASSERT_FALSE(pr::initRecvChannel(keys.back()));
    batch += Frame(0x9C1FB6C3, AckPayload(keys.back(), static_cast<uint32_t>(i)));
  }
  Do("raw " + Hex(batch));
  for (int i = 0; i < 40; ++i) {
    pr::AuthMsgPtr got;
    ASSERT_FALSE(pr::waitMsg(keys[i], 20s, got)) << i;
    EXPECT_EQ(std::dynamic_pointer_cast<pr::AdminAuthenAckMsg>(got)->Result, static_cast<uint32_t>(i));
    pr::destroyRecvChannel(keys[i]);
  }
  ExpectLinkWorks();
}

TEST(AuthTransport, ForcedLogoutsAndListsRunOnTasksOfTheirOwn) {
  size_t before = SettledRecvCount();
  Do("cut 777 3");
  EXPECT_TRUE(Dispatched("[auth] receive cut src=777, dest=0", 1));
  EXPECT_EQ(Cap().LevelOf("[auth] receive cut src=777, dest=0"), "Info");
  EXPECT_EQ(SettledRecvCount(), before + 1);  // nothing went back
  // A list naming a login unknown here: that login is logged out, indexes swapped.
  Do(R"(recon [{"vsys_id":5,"task_id":1,"source_index":2,"dest_index":3,"trans_id":4,"access_type":512}])");
  EXPECT_TRUE(Dispatched("[auth] auth session not found. srcIndex=3, destIndex=2", 1));
  auto down = FieldsWhere("recv", "AdminDownReq", "dest_index", 2);
  EXPECT_EQ(Num(down, "source_index"), 3u);
  EXPECT_EQ(Num(down, "vsys_id"), 5u);
  EXPECT_EQ(Num(down, "task_id"), 1u);
  EXPECT_EQ(Num(down, "down_reason"), 1u);
  EXPECT_EQ(Num(down, "trans_id"), 0u);
  EXPECT_TRUE(Dispatched("Conciliation proc logout result: 1", 1));
}

TEST(AuthTransport, ABrokenLinkReconnectsOnceAndSendsMeanwhileFail) {
  SettledRecvCount();  // the connection is recorded before anything received on it
  size_t conns = Sim().Of("conn").size();
  Do("unlisten");
  Do("close");
  ASSERT_TRUE(Eventually([] { return !pr::IsMeshConnected(); }));
  auto req = Login("admin", "Admin@123", "10.0.0.1");
  EXPECT_EQ(pr::procAuthMsgByTransId(req, 300ms).Text(), "wait timeout");
  EXPECT_TRUE(Dispatched("[auth] sent msg failed, err is:mesh client not ready", 1));
  EXPECT_TRUE(Dispatched("Mesh reconnect failed : connect failed", 1));
  Do("listen");
  ASSERT_TRUE(Eventually([] { return pr::IsMeshConnected(); }));
  ExpectLinkWorks();
  // One reconnection. The simulator records a connection on its own thread, which may come after
  // the first answer on it.
  EXPECT_TRUE(Eventually([&] { return Sim().Of("conn").size() >= conns + 1; }));
  EXPECT_EQ(Sim().Of("conn").size(), conns + 1);
}

TEST(AuthTransport, APeerThatStopsReadingFailsTheSendAndTheLinkIsRebuilt) {
  SettledRecvCount();  // the connection is recorded before anything received on it
  size_t conns = Sim().Of("conn").size();
  Do("stall");
  const std::string kFail = "[auth] sent msg failed, err is:send CUserInteractAckMsg request message failed";
  int before = Cap().Count(kFail);
  // Big answers until the socket buffers are full and one send gives up (its limit is 5 s).
  for (int i = 0; i < 2000 && Cap().Count(kFail) == before; ++i) {
    auto ack = std::make_shared<pr::UserInteractAckMsg>();
    ack->UserInput.assign(60000, 'x');
    ASSERT_FALSE(pr::processAuthMsg(ack, pr::kKeyTransNumber, common::rt::Duration::zero()));
  }
  EXPECT_TRUE(Dispatched(kFail, before + 1));
  Do("resume");
  // The stream was cut where the frame broke off: the link is rebuilt and works again.
  ASSERT_TRUE(Eventually([&] { return Sim().Of("conn").size() == conns + 1 && pr::IsMeshConnected(); }));
  ExpectLinkWorks();
}

}  // namespace
