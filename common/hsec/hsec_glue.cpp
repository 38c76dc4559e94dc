/*
 * Turns a management connection, given as text, into a row of the host-security table or into the
 * key that removes that row. An insert converts both addresses, fills a new database object field
 * by field and writes it; a delete runs the same conversions and packs the values into a key. The
 * two sides must change together, because a field written one way and packed another leaves a row
 * that its delete can't find. The sweep by protocol walks the table instead, collects matching
 * keys and removes them afterwards. No state is kept here between calls.
 */
#include "common/hsec/hsec_glue.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "common/qodb/qodb.h"

namespace {

// Goes into the written row and into byte 40 of the key, so both sides share this constant.
constexpr uint8_t kTcp = 6;
constexpr size_t kSweepMax = 250;

// Creates the object of the mode once the connection pool exists.
int CreateObj(uint32_t mode, db_obj_t** obj) {
  common::qodb::InitQodb();
  *obj = nullptr;
  // Callers release the object whenever the pointer is set, even after an error, so it has to be
  // null before this call.
  return db_create_hsec_linkup_sub_session_obj(mode, 0, obj);
}

int DeleteKey(const uint8_t* key) {
  db_obj_t* obj = nullptr;
  int code = CreateObj(4, &obj);
  if (code == 0) {
    const uint32_t desc = HSEC_KEYDESC;
    code = db_remove_obj(obj, &desc, key);
  }
  if (obj) db_release_hsec_linkup_sub_session_object(obj);
  return code;
}

}  // namespace

namespace common::hsec {

// Packs the fields without gaps, numbers low byte first: vrf at 0, source at 4, destination at 20,
// source port at 36, destination port at 38, protocol at 40, appProtoId at 41. Port 443 (0x01bb)
// becomes bb 01.
void BuildKey(uint32_t vrf, const uint8_t* src, const uint8_t* dst, uint16_t dstPort, uint16_t appProtoId, uint8_t* key) {
  auto le = [](uint8_t* p, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  le(key, vrf, 4);
  std::memcpy(key + 4, src, 16);
  std::memcpy(key + 20, dst, 16);
  // The source port is zero in the key because insert_quintet_data writes zero: the client's port
  // does not tell rows apart.
  le(key + 36, 0, 2);
  le(key + 38, dstPort, 2);
  key[40] = kTcp;
  le(key + 41, appProtoId, 2);
}

}  // namespace common::hsec

extern "C" {

// The comparison is exact, so "HTTP", an empty text and null all give the https number.
uint16_t convert_protocol_type(const char* protocol) {
  return protocol && std::strcmp(protocol, "http") == 0 ? HSEC_APP_HTTP : HSEC_APP_HTTPS;
}

void convert_ipv4(const char* text, uint8_t* out) {
  std::memset(out, 0, 16);
  const uint32_t v = ntohl(inet_addr(text ? text : ""));
  std::memcpy(out, &v, 4);
}

void ipv6_to_host(const char* text, uint8_t* out) {
  std::memset(out, 0, 16);
  in6_addr a{};
  // The output is already zeroed, so unreadable text yields the same bytes as an address of the
  // default row.
  if (!text || inet_pton(AF_INET6, text, &a) != 1) return;
  for (int i = 0; i < 4; ++i) {
    uint32_t w;
    std::memcpy(&w, a.s6_addr + 4 * i, 4);
    // The four words keep their places and only the bytes inside each are turned: on a
    // little-endian machine fd 00 00 00 is stored as 00 00 00 fd.
    w = ntohl(w);
    std::memcpy(out + 4 * i, &w, 4);
  }
}

int set_ip_and_write(db_obj_t* obj, uint32_t msgType) {
  if (msgType != HSEC_MSG_IPV4 && msgType != HSEC_MSG_IPV6) msgType = HSEC_MSG_DEFAULT;
  if (int code = db_set_hsec_linkup_sub_session_msgType(obj, msgType)) return code;
  return db_write_obj(obj);
}

int insert_quintet_data(uint32_t vrf, const uint8_t* src, const uint8_t* dst, uint16_t dstPort, const char* protocol,
                        uint32_t msgType) {
  db_obj_t* obj = nullptr;
  // A step runs only while code is 0, so the first failure skips the write and is what the caller
  // gets; the object is released either way.
  int code = CreateObj(0, &obj);
  if (code == 0) code = db_set_hsec_linkup_sub_session_vrfid(obj, vrf);
  if (code == 0) code = db_set_hsec_linkup_sub_session_srcIp(obj, src, 16);
  if (code == 0) code = db_set_hsec_linkup_sub_session_dstIp(obj, dst, 16);
  if (code == 0) code = db_set_hsec_linkup_sub_session_srcPort(obj, 0);
  if (code == 0) code = db_set_hsec_linkup_sub_session_dstPort(obj, dstPort);
  if (code == 0) code = db_set_hsec_linkup_sub_session_protocol(obj, kTcp);
  if (code == 0) code = db_set_hsec_linkup_sub_session_appProtoId(obj, convert_protocol_type(protocol));
  if (code == 0) code = set_ip_and_write(obj, msgType);
  if (obj) db_release_hsec_linkup_sub_session_object(obj);
  return code;
}

int delete_quintet_data(uint32_t vrf, const uint8_t* src, const uint8_t* dst, uint16_t dstPort, const char* protocol) {
  uint8_t key[HSEC_KEY_LEN];
  common::hsec::BuildKey(vrf, src, dst, dstPort, convert_protocol_type(protocol), key);
  return DeleteKey(key);
}

int insert_quintet_ipv4_data(uint32_t vrf, const char* src, const char* dst, uint16_t dstPort, const char* protocol) {
  uint8_t s[16], d[16];
  convert_ipv4(src, s);
  convert_ipv4(dst, d);
  return insert_quintet_data(vrf, s, d, dstPort, protocol, HSEC_MSG_IPV4);
}

int insert_quintet_ipv6_data(uint32_t vrf, const char* src, const char* dst, uint16_t dstPort, const char* protocol) {
  uint8_t s[16], d[16];
  ipv6_to_host(src, s);
  ipv6_to_host(dst, d);
  return insert_quintet_data(vrf, s, d, dstPort, protocol, HSEC_MSG_IPV6);
}

int insert_default_quintet_data(uint32_t vrf, uint16_t dstPort, const char* protocol) {
  const uint8_t zero[16] = {};
  return insert_quintet_data(vrf, zero, zero, dstPort, protocol, HSEC_MSG_DEFAULT);
}

int delete_quintet_ipv4_data(uint32_t vrf, const char* src, const char* dst, uint16_t dstPort, const char* protocol) {
  uint8_t s[16], d[16];
  convert_ipv4(src, s);
  convert_ipv4(dst, d);
  return delete_quintet_data(vrf, s, d, dstPort, protocol);
}

int delete_quintet_ipv6_data(uint32_t vrf, const char* src, const char* dst, uint16_t dstPort, const char* protocol) {
  uint8_t s[16], d[16];
  ipv6_to_host(src, s);
  ipv6_to_host(dst, d);
  return delete_quintet_data(vrf, s, d, dstPort, protocol);
}

int delete_default_quintet_data(uint32_t vrf, uint16_t dstPort, const char* protocol) {
  const uint8_t zero[16] = {};
  return delete_quintet_data(vrf, zero, zero, dstPort, protocol);
}

int delete_quintet_data_protocol(const char* protocol) {
  const uint16_t app = convert_protocol_type(protocol);
  db_obj_t* obj = nullptr;
  db_iter_t* iter = nullptr;
  if (CreateObj(5, &obj) != 0 || db_create_root_iter(obj, nullptr, nullptr, &iter) != 0) {
    if (obj) db_release_hsec_linkup_sub_session_object(obj);
    return 1;
  }
  std::vector<std::vector<uint8_t>> keys;
  int failed = 0;
  // Only matching rows count towards the limit, so the walk may pass more than 250 rows.
  while (keys.size() < kSweepMax) {
    const int code = db_root_iterator_next(iter);
    if (code == DB_ERR_NO_RECORD) break;
    if (code != 0) {
      failed = 1;
      break;
    }
    std::vector<uint8_t> key(HSEC_KEY_LEN);
    // The buffer has the layout of BuildKey, so it can be tested by offset and later serve as the
    // removal key. A row that can't be read is skipped.
    if (db_get_hsec_linkup_sub_session_all_fields(obj, key.data(), HSEC_KEY_LEN) != 0) continue;
    const uint16_t rowApp = static_cast<uint16_t>(key[41] | key[42] << 8);
    bool zeroSrc = true;
    for (int i = 4; i < 20; ++i) zeroSrc = zeroSrc && key[i] == 0;
    if (rowApp == app && !zeroSrc) keys.push_back(std::move(key));
  }
  // The walk is over before the first removal, so the table does not change under the iterator.
  db_release_hsec_linkup_sub_session_object(obj);
  if (failed) return 1;
  // Results are dropped: one failed removal does not stop the others, and the 0 below only says
  // that the walk finished.
  for (const auto& k : keys) (void)DeleteKey(k.data());
  return 0;
}

}  // extern "C"
