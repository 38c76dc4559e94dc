#pragma once
// Test routes of build/bin/worker-e2e, added through the start-up seam (cmd/worker/admin/admin.h). Each
// is a POST with a JSON body, answered with JSON, on the request's own session (the cookie):
//
//   /__e2e/session        writes the given session values: "userName", "remoteIP", "vsysName", "lang",
//                         "token", "userGroupName", "LastLoginFailedIp", "LastAuthMethod" (texts),
//                         "destIndex", "userLevel", "userGroupId", "vsysID", "LastLoginFailedCount",
//                         "LastLoginFailedTime" (u32), "loginExtendData" (object of texts), "loginStatus"
//                         (integer; 1 also moves the session to state 1); "fetcherMaps": true gives the
//                         session fresh "rightCache" and "rpcFetcher" maps, as the login does -> {"error"}
//   /__e2e/logout         runs the logout callbacks with the session                    -> {"error"}
//   /__e2e/destroy        destroys the session through the session manager; its announcement closes
//                         the session's connections, this one too, so the answer may not arrive
//                                                                                         -> {"error"}
//   /__e2e/uptime         -> {"now": the uptime clock in seconds}
//   /__e2e/fex/init       {type, model?: {MaxConnSize, LifeTime, MaxWaitSize, WaitTimeout,
//                         RecvConnTimeout, ReadTimeOut}} (durations in ms): the pool from the model,
//                         or from the type's default without one                         -> {"error"}
//   /__e2e/fex/send       {type, content, timeoutMs, vpnId, autoClose, chunked, limit}: the package
//                         Send -> an outcome; chunked: the answer streams into the body, then "\n"
//                         and the outcome
//   /__e2e/fex/open       {type, vpnId, autoClose}: a channel of the request's own      -> {"id","error"}
//   /__e2e/fex/conn       {id, op, content, timeoutMs, limit}, op: send (-> outcome), async (-> {"error"}),
//                         chunked (streamed as above), recv (-> {"value": answer or null}), close
//                         (-> {"error"}), state (-> {"state": display text})
//   /__e2e/fex/pools      -> {"<type>": {"openCount","idle","waiting"}} for every pool made
//   /__e2e/heap           {blocks}: lets go of what it held, then holds that many blocks of 8 MiB made by
//                         cmd::worker_e2e::(anonymous namespace)::HeldBlock (at most 8), and as many
//                         bytes again in 64-byte pieces                       -> {"held": block bytes}
//   /__e2e/body           {size}: answers that many bytes "b" (at most 1 MiB) through the body writer, as
//                         the services write theirs                              -> the bytes
//   /__e2e/tables         the sizes of what the process keeps across operations (tasks, timers, sessions,
//                         connection records, the handler budget's clients, units and memory, descriptors,
//                         online users, channels, transfer tables), the reading's own unit and memory left
//                         out                                                     -> {"<table>": size}
//   /__e2e/answer-end-delay {ms}: what handlers leave for the end of their answers (a download's token)
//                         runs that much later (at most 10 s; 0: at once), over HTTP/1.1 and HTTP/2
//                                                                                         -> {"error"}
//
// It also registers the local fetch keys "e2eDefined00" to "e2eDefined63", each answering as "getDefined".
//
// An outcome is {"answer": A, "error": error text or "", "mapped": the display fetcher's number or
// null}; an answer A is {"text"}, {"bytes": hex}, {"empty": true}, {"error": text} or
// {"Display", "CmdResult": [{"Type","Length","Value": hex}], "code": result code or null}.
#include "ziv/application.h"

namespace cmd::worker_e2e {

void AddRoutes(ziv::Application& app);

}  // namespace cmd::worker_e2e
