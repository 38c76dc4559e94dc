#pragma once
// Host-security session records: the management connection of every logged-in web session is written
// to the device's host-security table (hsec_glue.h), so that the device's host-security function knows
// its administrators' connections. Login and Logout are the authentication service's login and logout
// callbacks.
//
// Per quintet key the recorder keeps the sessions that use it, and per session the keys it recorded
// for it: a logout removes exactly the rows its logins wrote (whatever the session's connection values
// say by then) and only once no other session uses a row. A key's list is looked up, changed and stored
// under one lock, and the work for the database goes through that same lock onto one queue (400 items),
// so a login and a logout reach the database in the order they happened. One resident task
// ("common/hsec.hsecMsgHandle") does the database work.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/rt/error.h"
#include "ziv/core/sessions/session.h"

namespace common::hsec {

using common::rt::Error;
using ziv::core::sessions::SessionPtr;

struct Quintet {
  int VpnId = 0;
  std::string SrcIp;
  std::string DstIp;
  int SrcPort = 0;
  int DstPort = 0;
  std::string Protocol;
};

// VpnId "," SrcIp "," DstIp "," DstPort "," Protocol (numbers in decimal).
std::string QuintetKey(const Quintet& q);
// The quintet of a session's connection values. On an error ("session data error, and key=...") the
// quintet holds only VpnId (the partial quintet).
Error convertSessionToQuintet(const ziv::core::sessions::Session* s, Quintet& q);
// 0 IPv4 (also anything that is no address), 1 IPv6, 2 a hardware address.
int getIpType(const std::string& ip);

void Login(const SessionPtr& s);
void Logout(const SessionPtr& s);

// Starts the worker task (once; later calls do nothing).
void Init();

// The database work of one item, replaceable by tests (login: true to write, false to remove; returns
// the library's code).
using Writer = std::function<int(bool login, const Quintet& q)>;
void SetWriterForTest(Writer w);
// Whether the queue is empty and no item is being worked on (tests).
bool Idle();
// The sessions recorded per key (tests).
std::map<std::string, size_t> SessionCounts();

}  // namespace common::hsec
