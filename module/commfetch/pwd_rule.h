#pragma once
// The administrators' password rule of the session's virtual system, for the password-rule action of
// the authentication controller: {"similar_check","complex_type","min_pwd_len"}, or "{}".
#include <string>

namespace ziv::core::context {
class Transaction;
}

namespace module::commfetch {

std::string GetUserPwdRule(ziv::core::context::Transaction* t, const std::string& param);

}  // namespace module::commfetch
