#pragma once
// Native glue of the host-security table (libdb_hostsec): rows of management connections written
// field by field and removed by their 43-byte key. Every function is exported from the worker for the
// device's other users of the table; each returns 0 or the first non-zero code of the library. Text
// arguments are NUL-terminated.
#include <cstdint>

#include "db_hostsec.h"

extern "C" {

// Row families (msgType).
enum { HSEC_MSG_IPV4 = 0, HSEC_MSG_IPV6 = 1, HSEC_MSG_DEFAULT = 3 };
// appProtoId of "http" and of any other protocol text.
enum { HSEC_APP_HTTP = 501, HSEC_APP_HTTPS = 502 };

int insert_quintet_ipv4_data(uint32_t vrf, const char* src, const char* dst, uint16_t dstPort, const char* protocol);
int insert_quintet_ipv6_data(uint32_t vrf, const char* src, const char* dst, uint16_t dstPort, const char* protocol);
int insert_default_quintet_data(uint32_t vrf, uint16_t dstPort, const char* protocol);
int delete_quintet_ipv4_data(uint32_t vrf, const char* src, const char* dst, uint16_t dstPort, const char* protocol);
int delete_quintet_ipv6_data(uint32_t vrf, const char* src, const char* dst, uint16_t dstPort, const char* protocol);
int delete_default_quintet_data(uint32_t vrf, uint16_t dstPort, const char* protocol);
// Removes up to 250 rows of the protocol's appProtoId whose source address is not all zero: 0, or 1
// when the walk could not start or failed (nothing removed then).
int delete_quintet_data_protocol(const char* protocol);

// The shared steps.
int insert_quintet_data(uint32_t vrf, const uint8_t* src, const uint8_t* dst, uint16_t dstPort, const char* protocol,
                        uint32_t msgType);
int delete_quintet_data(uint32_t vrf, const uint8_t* src, const uint8_t* dst, uint16_t dstPort, const char* protocol);
int set_ip_and_write(db_obj_t* obj, uint32_t msgType);
uint16_t convert_protocol_type(const char* protocol);
// The address as inet_addr reads it (all ones when it is none), in host order in the first 4 bytes.
void convert_ipv4(const char* text, uint8_t* out16);
// The address as inet_pton reads it, each 32-bit word in host order; zero when it is none.
void ipv6_to_host(const char* text, uint8_t* out16);
}

namespace common::hsec {
// The 43-byte key of a row.
void BuildKey(uint32_t vrf, const uint8_t* src, const uint8_t* dst, uint16_t dstPort, uint16_t appProtoId,
              uint8_t* key43);
}  // namespace common::hsec
