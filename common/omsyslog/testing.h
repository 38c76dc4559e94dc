#pragma once
// For tests: the operation-log records the master would get, kept in order.
//
//   static Records records;
//   common::debuglog::SetLogChannelWriter(&records);
//   ... EXPECT_EQ(records.Count("LOGINSUCC", {"admin", "10.1.1.1"}), 1);
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/debuglog/debuglog.h"
#include "common/omsyslog/omsyslog.h"

namespace common::omsyslog::testing {

struct Records : common::debuglog::SendToMaster {
  std::mutex mu;
  std::vector<std::string> got;
  void SendLogMessage(std::string_view text) override {
    std::lock_guard<std::mutex> lk(mu);
    got.emplace_back(text);
  }
  // Records of the mnemonic that carry every one of the texts.
  int Count(const char* mnemonic, const std::vector<std::string>& texts) {
    std::string id = "\"infoId\":" + std::to_string(LookupMnemonic(mnemonic)->infoId) + ",";
    std::lock_guard<std::mutex> lk(mu);
    int n = 0;
    for (const auto& g : got) {
      bool all = g.find(id) != std::string::npos;
      for (const auto& t : texts) all = all && g.find("\"msgString\":\"" + t + "\"") != std::string::npos;
      n += all;
    }
    return n;
  }
};

}  // namespace common::omsyslog::testing
