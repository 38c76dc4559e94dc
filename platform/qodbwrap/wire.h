// The reading of what the configuration-database service sends, apart from the connections
// (qodbwrap.h tells the frames, the answers and the pushes).
#pragma once
#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "qodbwrap.h"

namespace qodbwrap {

// Takes one whole frame off in: 1 taken, 0 more bytes needed, -1 a bad frame (its length is 0 or
// above DB_MAX_FRAME, or it holds no JSON object).
int TakeFrame(std::string& in, boost::json::object& out);

// An integer member within int64; false when it is missing or no such integer.
bool IntMember(const boost::json::object& o, const char* key, int64_t& out);

// The code of the answer to the request of sequence number seq; false when the answer is malformed.
bool AnswerCode(const boost::json::object& ans, int64_t seq, int& code);
// The answer to a hello: DB_OK with the connection's id, the service's non-zero code, or
// DB_ERR_BAD_ANSWER.
int HelloAnswer(const boost::json::object& ans, uint32_t& id);

// Whether an answer of code 0 holds what its request asked for.
bool HasRow(const boost::json::object& ans);                  // "read": {"row":{...}}
bool HasRows(const boost::json::object& ans);                 // "iter": {"rows":[{...},...]}
bool HasSubId(const boost::json::object& ans, uint32_t& id);  // "sub": {"sub":<id>}

// The object's current row (read, the next match of an iteration, a change pushed).
void SetRow(db_obj_t* obj, boost::json::object row);
// The matches of an iteration (an answer that HasRows), before the first is loaded; the object's
// iteration over them.
db_iter_t* SetMatches(db_obj_t* obj, boost::json::array& rows);

// A frame pushed on a heartbeat or subscription connection.
struct Push {
  enum Kind { kOther, kPing, kChange } kind = kOther;  // kOther: ignored
  boost::json::object pong;                            // kPing: the answer
  uint32_t sub = 0, event = 0;                         // kChange
  boost::json::object row;                             // kChange
};
Push ReadPush(const boost::json::object& frame);

}  // namespace qodbwrap
