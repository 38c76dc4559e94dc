/*
 * Checks the C calls that send, unpack and free AAA message records against payload bytes built by
 * hand. The sending tests write through one end of a Pair, read the raw frame from the other and
 * compare its id, length and payload. The receiving tests give hand-built payloads to the unpack
 * calls, then compare the fields and the state left after release. The refusal tests damage valid
 * payloads and expect an errno value and a record of zero bytes. A last test checks the codec's
 * message list and its lookups by id and name.
 */
#include "mesh_admin_auth.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gralo_mesh/testing.h"
#include "platform/mesh_admin_auth/codec.h"

namespace {

using gralo_mesh_testing::Pair;
using gralo_mesh_testing::ReadExactly;

// The expected payload, written field by field as the wire format says (independent of the codec's
// tables).
struct W {
  // The bytes so far. The methods append here and return the builder, so a payload reads as one
  // chain in wire order.
  std::string b;
  W& u32(uint32_t v) {
    // Shifting puts the lowest byte first whatever the host's byte order: 0x85208559 becomes 59 85
    // 20 85.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  W& u16(uint16_t v) {
    b.push_back(static_cast<char>(v));
    b.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  W& u8(uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  W& raw(const std::string& s) {
    b += s;
    return *this;
  }
  // For example, "admin" takes ten bytes: 06 00 00 00, the five letters and a NUL.
  W& text(const std::string& s) {  // length with the NUL, the bytes, the NUL
    u32(static_cast<uint32_t>(s.size() + 1));
    b += s;
    b.push_back('\0');
    return *this;
  }
  // Differs from text(""), which writes length 1 and a NUL: here the length is 0 and no byte
  // follows.
  W& none() { return u32(0); }  // the empty text or list
};

// The explicit 16 is needed because the literal holds NULs; without it the string would end after
// the first four bytes.
const std::string kV6("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16);  // 2001:db8::1

// It must be malloc, as the record's release hands the pointer to free. The extra byte copies the
// terminator that c_str() guarantees.
char* Dup(const std::string& s) {  // a text as the worker hands it over: malloc'ed, NUL-terminated
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Sends through the public call and returns the frame the peer got: {id, payload}.
std::pair<uint32_t, std::string> SentFrame(Pair& p, const std::function<int(int)>& send, size_t payloadLen) {
  // The return value counts the payload alone, without the eight bytes of the frame's head. The
  // frame is read after the send has returned, on the same thread, so this helper suits frames
  // small enough to wait unread.
  int rc = send(p.mesh);
  EXPECT_EQ(rc, static_cast<int>(payloadLen));
  std::string head = ReadExactly(p.peer, 8);
  uint32_t id = 0, len = 0;
  for (int i = 0; i < 4; ++i) {
    // The head is the id and then the payload length, both little-endian. The inner cast to
    // uint8_t matters where char is signed: 0x85 would otherwise widen to 0xFFFFFF85 and set the
    // upper bits of the id.
    id |= uint32_t(uint8_t(head[i])) << (8 * i);
    len |= uint32_t(uint8_t(head[4 + i])) << (8 * i);
  }
  EXPECT_EQ(len, payloadLen);
  return {id, ReadExactly(p.peer, len)};
}

// Looks at raw bytes rather than fields, so reserved members and padding must be zero as well.
bool AllZero(const void* rec, size_t n) {
  const auto* b = static_cast<const uint8_t*>(rec);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Each block fills one kind of record with mostly distinct values, so that two swapped fields
// would show up in the comparison.
TEST(MeshAdminAuth, SentRecordsCarryTheirFieldsInOrderWithoutReservedOrPadding) {
  Pair p;
  {
    Nac_AdminAuthenReqMsg_struct m{};
    m.vr_id = 1, m.vsys_id = 2, m.task_id = 3, m.trans_number = 4, m.source_index = 5, m.dest_index = 6;
    m.authen_type = 7;
    m.user_name = Dup("admin"), m.user_name_len = 6;  // five bytes travel with the length 6
    m.password = Dup("Admin@123"), m.password_len = 10;
    m.reserved0 = 0xEEEEEEEE, m.reserved1 = 0xEEEEEEEE;  // never on the wire
    m.access_type = 20, m.ipv4_addr = 0xC0000201;
    std::memcpy(m.ipv6_addr.u6_ucaddr, kV6.data(), 16);
    m.user_level = 8, m.line_index = 9, m.result = 10, m.trans_id = 11, m.vpn_id = 12, m.port_type = 5;
    m.author_type = 13, m.is_reauthen = 0, m.is_support_vsys = 1;
    W w;
    // The expected payload is 112 bytes: 28 for seven integers, 10 and 14 for the texts, 4 for the
    // access type, 4 and 16 for the addresses, and 36 for the last nine integers. Either reserved
    // field would make it longer.
    w.u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).text("admin").text("Admin@123").u32(20);
    w.raw(std::string("\x01\x02\x00\xC0", 4)).raw(kV6);  // 192.0.2.1 little-endian, then network order
    w.u32(8).u32(9).u32(10).u32(11).u32(12).u32(5).u32(13).u32(0).u32(1);
    auto got = SentFrame(
        p, [&](int fd) { return Nac_AdminAuthenReqMsg__sendmsg(fd, &m, 1); }, w.b.size());
    EXPECT_EQ(got.first, 0x51A70001u);
    EXPECT_EQ(got.second, w.b);
    // The caller's texts are left to the caller.
    EXPECT_STREQ(m.user_name, "admin");
    // Releasing a record that was filled by hand works because its texts came from Dup.
    Nac_AdminAuthenReqMsg_free__unpacked(&m);
    EXPECT_EQ(m.user_name, nullptr);
    EXPECT_EQ(m.password, nullptr);
    EXPECT_EQ(m.password_len, 0u);
  }
  {
    Nac_UserInteractAckMsg_struct m{};
    m.vr_id = 1, m.vsys_id = 2, m.task_id = 3, m.trans_number = 4, m.source_index = 5, m.dest_index = 6;
    m.interact_reason = 7, m.result = 4, m.trans_id = 9;
    m.user_input = Dup(""), m.user_input_len = 1;  // the empty text: length 1, one NUL
    W w;
    w.u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).u32(4).u32(9).text("");
    auto got = SentFrame(
        p, [&](int fd) { return Nac_UserInteractAckMsg__sendmsg(fd, &m, 1); }, w.b.size());
    EXPECT_EQ(got.first, 0x51A70002u);
    EXPECT_EQ(got.second, w.b);
    Nac_UserInteractAckMsg_free__unpacked(&m);
  }
  {
    // The values are given by position, so this line depends on the order of the struct's members.
    // Eight integers make the 32 bytes expected below.
    Nac_AdminDownReqMsg_struct m{1, 2, 3, 4, 5, 6, 5, 0xFFFFFFFF};
    W w;
    w.u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(5).u32(0xFFFFFFFF);
    auto got = SentFrame(
        p, [&](int fd) { return Nac_AdminDownReqMsg__sendmsg(fd, &m, 1); }, 32);
    EXPECT_EQ(got.first, 0x85208559u);
    EXPECT_EQ(got.second, w.b);
  }
  {
    Nac_AdminDefaultUserCreateReqMsg_struct m{};
    m.trans_number = 77;
    m.user_name = Dup("root"), m.user_name_len = 5;
    m.password = Dup("pw1"), m.password_len = 4;
    // The confirmation differs from the password on purpose, so that packing one in place of the
    // other would be noticed.
    m.password_confirm = Dup("pw2"), m.password_confirm_len = 4;
    m.service_type = 0x202, m.isForceChangePwd = 1;
    m.reserved2[0] = 0xEE;
    W w;
    // The last field is a single byte, giving 4 + 9 + 8 + 8 + 4 + 1 = 34 bytes in all. The 0xEE
    // set in reserved2 must not follow it.
    w.u32(77).text("root").text("pw1").text("pw2").u32(0x202).u8(1);
    auto got = SentFrame(
        p, [&](int fd) { return Nac_AdminDefaultUserCreateReqMsg__sendmsg(fd, &m, 1); }, w.b.size());
    EXPECT_EQ(got.first, 0x51A70003u);
    EXPECT_EQ(got.second, w.b);
    Nac_AdminDefaultUserCreateReqMsg_free__unpacked(&m);
    EXPECT_EQ(m.password_confirm, nullptr);
  }
  {
    // The entries live on the stack, so this record must not go to the free call, which would pass
    // them to free. On the wire they follow the count directly, 24 bytes each, for a payload of 4
    // + 4 + 48 = 56 bytes.
    Nac_ReconciliationTbl_struct users[2] = {{1, 2, 3, 4, 5, 0x200}, {6, 7, 8, 9, 10, 0x200}};
    Nac_AdminReconciliationMsg_struct m{0, 2, users};
    W w;
    w.u32(0).u32(2).u32(1).u32(2).u32(3).u32(4).u32(5).u32(0x200).u32(6).u32(7).u32(8).u32(9).u32(10).u32(0x200);
    auto got = SentFrame(
        p, [&](int fd) { return Nac_AdminReconciliationMsg__sendmsg(fd, &m, 1, 0); }, w.b.size());
    EXPECT_EQ(got.first, 0x568C386Eu);
    EXPECT_EQ(got.second, w.b);
    // A null pointer is fine when the count is 0; the payload is then just the first field and the
    // zero count.
    Nac_AdminReconciliationMsg_struct none{7, 0, nullptr};
    auto empty = SentFrame(
        p, [&](int fd) { return Nac_AdminReconciliationMsg__sendmsg(fd, &none, 1, 0); }, 8);
    EXPECT_EQ(empty.second, W().u32(7).none().b);
  }
}

// Uses one Pair throughout, so that the read at the end can show whether a refused call wrote
// something to the socket.
TEST(MeshAdminAuth, SendRefusesBadRecordsAndOversizePayloadsWritingNothing) {
  Pair p;
  Nac_AdminDownReqMsg_struct down{};
  EXPECT_EQ(Nac_AdminDownReqMsg__sendmsg(p.mesh, nullptr, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(Nac_AdminDownReqMsg__sendmsg(p.mesh, &down, 0), -1);  // the flag is always 1
  EXPECT_EQ(errno, EINVAL);
  Nac_AdminReconciliationMsg_struct recon{0, 0, nullptr};
  EXPECT_EQ(Nac_AdminReconciliationMsg__sendmsg(p.mesh, &recon, 1, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  recon.users_len = 3;  // a count without entries
  EXPECT_EQ(Nac_AdminReconciliationMsg__sendmsg(p.mesh, &recon, 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);

  Nac_UserInteractAckMsg_struct ack{};
  ack.user_input_len = 4;  // a length without bytes
  EXPECT_EQ(Nac_UserInteractAckMsg__sendmsg(p.mesh, &ack, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  // The largest payload goes out; one byte more does not.
  std::string big(65536 - 40 - 1, 'x');
  // The nine integers and the text's length take 40 bytes, and 65495 letters plus the NUL bring
  // the payload to exactly 65536. The NUL is the string's own terminator, which data() includes.
  ack.user_input = big.data();
  ack.user_input_len = static_cast<uint32_t>(big.size() + 1);
  // The peer has to read while the send runs, because a frame of 65544 bytes may not fit in the
  // socket's buffers and the send could then block for good.
  std::thread reader([&] { EXPECT_EQ(ReadExactly(p.peer, 8 + 65536).size(), 8u + 65536u); });
  EXPECT_EQ(Nac_UserInteractAckMsg__sendmsg(p.mesh, &ack, 1), 65536);
  reader.join();
  ++ack.user_input_len;
  big.push_back('y');
  // The pointer is taken again because push_back may have moved the string. The length is now
  // 65497, which makes the payload 65537 bytes.
  ack.user_input = big.data();
  EXPECT_EQ(Nac_UserInteractAckMsg__sendmsg(p.mesh, &ack, 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  // In 32 bits, 40 + 0xFFFFFFFF would wrap to 39 and look small, so this also checks that the size
  // is not computed that way.
  ack.user_input_len = 0xFFFFFFFF;  // never read through: the size is known first
  EXPECT_EQ(Nac_UserInteractAckMsg__sendmsg(p.mesh, &ack, 1), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  // Nothing but the one accepted frame reached the peer.
  ASSERT_EQ(Nac_AdminDownReqMsg__sendmsg(p.mesh, &down, 1), 32);
  std::string after = ReadExactly(p.peer, 8);
  // These are the first four bytes after the large frame, and they hold the id of the valid
  // request just sent. Bytes written by a refused call would have come first.
  EXPECT_EQ(after.substr(0, 4), std::string("\x59\x85\x20\x85", 4));
  // A socket the mesh library does not know.
  EXPECT_EQ(Nac_AdminDownReqMsg__sendmsg(-1, &down, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

// Covers the kinds that have an unpack call. The payload variables are reused between steps, which
// is fine because the records hold integers or their own allocated copies.
TEST(MeshAdminAuth, ReceivedPayloadsFillTheRecords) {
  {
    W w;
    w.u32(1).u32(2).u32(3).u32(4).u32(0x1000).u32(0x2000).u32(0).u32(3).u32(2).u32(6).text("/ftp").u32(7);
    w.text("welcome").u32(8).u32(900).u32(11).text("admin").u32(0xFFFF).raw(kV6).u32(1700000000).u32(2).u32(130);
    w.u32(1);
    Nac_AdminAuthenAckMsg_struct m;
    std::memset(&m, 0xAB, sizeof m);  // whatever the caller's record held
    ASSERT_EQ(Nac_AdminAuthenAckMsg__unpack(reinterpret_cast<const uint8_t*>(w.b.data()), w.b.size(), &m), 0);
    EXPECT_EQ(m.vr_id, 1u);
    EXPECT_EQ(m.source_index, 0x1000u);
    EXPECT_EQ(m.dest_index, 0x2000u);
    EXPECT_EQ(m.user_level, 3u);
    EXPECT_EQ(m.authen_method, 2u);
    EXPECT_EQ(m.file_author_type, 6u);
    EXPECT_EQ(m.ftp_dir_len, 5u);
    EXPECT_STREQ(reinterpret_cast<const char*>(m.ftp_dir), "/ftp");
    // The reserved field has no place in the payload, so its zero comes from the clearing done
    // before the fields are filled, not from the 0xAB bytes above.
    EXPECT_EQ(m.reserved0, 0u);
    EXPECT_EQ(m.delay_time, 7u);
    EXPECT_EQ(m.reply_message_len, 8u);
    EXPECT_STREQ(m.reply_message, "welcome");
    EXPECT_EQ(m.user_author_mode, 8u);
    EXPECT_EQ(m.idle_timeout, 900u);
    EXPECT_EQ(m.trans_id, 11u);
    EXPECT_EQ(m.user_name_len, 6u);
    EXPECT_STREQ(m.user_name, "admin");
    EXPECT_EQ(m.lastlogin_ipv4, 0xFFFFu);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.lastlogin_ipv6.u6_ucaddr), 16), kV6);
    EXPECT_EQ(m.lastlogin_time, 1700000000u);
    EXPECT_EQ(m.loginfail_cnt, 2u);
    EXPECT_EQ(m.fail_reason, 130u);
    EXPECT_EQ(m.user_group_id, 1u);
    EXPECT_EQ(m.reserved1, 0u);
    Nac_AdminAuthenAckMsg_free__unpacked(&m);
    EXPECT_EQ(m.ftp_dir, nullptr);
    EXPECT_EQ(m.user_name_len, 0u);
    Nac_AdminAuthenAckMsg_free__unpacked(&m);  // released twice: nothing left to free
  }
  {
    W w;
    // The prompt takes 42 bytes with its NUL, so the next integer starts at offset 70. Fields
    // follow each other without padding, and the codec can't count on aligned reads.
    w.u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).text("Warning: The password is already expired.").u32(32).u16(7);
    w.u32(1).u32(20).u32(120).u32(99).none().u32(8).u32(2);
    // Left uninitialised on purpose: unpacking must not depend on what the record held before.
    Nac_UserInteractReqMsg_struct m;
    ASSERT_EQ(Nac_UserInteractReqMsg__unpack(reinterpret_cast<const uint8_t*>(w.b.data()), w.b.size(), &m), 0);
    EXPECT_STREQ(m.interact_prompt, "Warning: The password is already expired.");
    EXPECT_EQ(m.max_input_len, 32u);
    EXPECT_EQ(m.interact_type, 7u);
    EXPECT_EQ(m.reserved1, 0u);
    EXPECT_EQ(m.interact_reason, 1u);
    EXPECT_EQ(m.access_type, 20u);
    EXPECT_EQ(m.interact_timeout, 120u);
    EXPECT_EQ(m.trans_id, 99u);
    EXPECT_EQ(m.user_name_len, 0u);  // an empty text: no bytes, no pointer
    EXPECT_EQ(m.user_name, nullptr);
    EXPECT_EQ(m.min_pwd_len, 8u);
    EXPECT_EQ(m.pwd_complexity, 2u);
    Nac_UserInteractReqMsg_free__unpacked(&m);
  }
  {
    // The chain returns a reference to the temporary builder, so its bytes are copied into the
    // string before the builder goes away at the end of the statement.
    std::string b = W().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(3).u32(0).b;
    Nac_AdminDownReqMsg_struct m;
    ASSERT_EQ(Nac_AdminDownReqMsg__unpack(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &m), 0);
    EXPECT_EQ(m.source_index, 5u);
    EXPECT_EQ(m.dest_index, 6u);
    EXPECT_EQ(m.down_reason, 3u);
    b = W().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(0).b;
    Nac_AdminDownAckMsg_struct a;
    ASSERT_EQ(Nac_AdminDownAckMsg__unpack(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &a), 0);
    EXPECT_EQ(a.trans_number, 4u);
    EXPECT_EQ(a.result, 0u);
    b = W().u32(55).u32(1).b;
    Nac_AdminDefaultUserCreateAckMsg_struct c;
    ASSERT_EQ(Nac_AdminDefaultUserCreateAckMsg__unpack(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &c), 0);
    EXPECT_EQ(c.trans_number, 55u);
    EXPECT_EQ(c.result, 1u);
  }
  {
    std::string b =
        W().u32(9).u32(2).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).u32(8).u32(9).u32(10).u32(11).u32(12).b;
    Nac_AdminReconciliationMsg_struct m;
    ASSERT_EQ(Nac_AdminReconciliationMsg__unpack(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &m), 0);
    EXPECT_EQ(m.vr_id, 9u);
    ASSERT_EQ(m.users_len, 2u);
    EXPECT_EQ(m.users[0].vsys_id, 1u);
    EXPECT_EQ(m.users[0].access_type, 6u);
    // The second entry begins at offset 8 + 24 = 32 and holds 7 to 12, so its third field is 9. A
    // wrong entry size would show here.
    EXPECT_EQ(m.users[1].source_index, 9u);
    EXPECT_EQ(m.users[1].access_type, 12u);
    // Must come before the record is used again below, since the next unpack clears the pointer
    // without freeing what it points to.
    Nac_AdminReconciliationMsg_free__unpacked(&m);
    EXPECT_EQ(m.users, nullptr);
    b = W().u32(9).none().b;
    ASSERT_EQ(Nac_AdminReconciliationMsg__unpack(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &m), 0);
    EXPECT_EQ(m.users_len, 0u);
    EXPECT_EQ(m.users, nullptr);
  }
}

// Every received kind, with a valid payload of its own; every refusal must leave the record zero.
struct Received {
  // Names the kind in the output of a failing check.
  const char* name;
  // The size of the native struct, which the tests need to allocate the record and to look at all
  // of its bytes.
  size_t size;
  std::string payload;
  // Takes the record as a void pointer so that one loop can drive kinds with different struct
  // types; the buffer passed must have the size given above.
  std::function<int(const uint8_t*, uint32_t, void*)> unpack;
  std::function<void(void*)> release;
};

// Texts in these payloads are not empty and the reconciliation has one entry, so cutting them
// short also lands inside a text or an entry, not just between fields.
std::vector<Received> ReceivedKinds() {
  // The chain yields a reference, but auto makes a copy of the builder, so nothing refers to the
  // temporary afterwards.
  auto ack = W().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(0).u32(3).u32(2).u32(0).text("d").u32(0).text("m");
  ack.u32(0).u32(0).u32(7).text("admin").u32(0xC0000201).raw(kV6).u32(0).u32(0).u32(0).u32(1);
  auto prompt = W().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).text("p").u32(0).u16(0).u32(1).u32(20).u32(0);
  prompt.u32(7).text("admin").u32(8).u32(2);
  return {
      {"AdminAuthenAck", sizeof(Nac_AdminAuthenAckMsg_struct), ack.b,
       [](const uint8_t* p, uint32_t n, void* r) {
         return Nac_AdminAuthenAckMsg__unpack(p, n, static_cast<Nac_AdminAuthenAckMsg_struct*>(r));
       },
       [](void* r) { Nac_AdminAuthenAckMsg_free__unpacked(static_cast<Nac_AdminAuthenAckMsg_struct*>(r)); }},
      {"UserInteractReq", sizeof(Nac_UserInteractReqMsg_struct), prompt.b,
       [](const uint8_t* p, uint32_t n, void* r) {
         return Nac_UserInteractReqMsg__unpack(p, n, static_cast<Nac_UserInteractReqMsg_struct*>(r));
       },
       [](void* r) { Nac_UserInteractReqMsg_free__unpacked(static_cast<Nac_UserInteractReqMsg_struct*>(r)); }},
      {"AdminDownReq", sizeof(Nac_AdminDownReqMsg_struct),
       W().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).u32(8).b,
       [](const uint8_t* p, uint32_t n, void* r) {
         return Nac_AdminDownReqMsg__unpack(p, n, static_cast<Nac_AdminDownReqMsg_struct*>(r));
       },
       [](void* r) { Nac_AdminDownReqMsg_free__unpacked(static_cast<Nac_AdminDownReqMsg_struct*>(r)); }},
      {"AdminDownAck", sizeof(Nac_AdminDownAckMsg_struct), W().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(7).b,
       [](const uint8_t* p, uint32_t n, void* r) {
         return Nac_AdminDownAckMsg__unpack(p, n, static_cast<Nac_AdminDownAckMsg_struct*>(r));
       },
       [](void* r) { Nac_AdminDownAckMsg_free__unpacked(static_cast<Nac_AdminDownAckMsg_struct*>(r)); }},
      {"AdminDefaultUserCreateAck", sizeof(Nac_AdminDefaultUserCreateAckMsg_struct), W().u32(1).u32(2).b,
       [](const uint8_t* p, uint32_t n, void* r) {
         return Nac_AdminDefaultUserCreateAckMsg__unpack(p, n,
                                                         static_cast<Nac_AdminDefaultUserCreateAckMsg_struct*>(r));
       },
       [](void* r) {
         Nac_AdminDefaultUserCreateAckMsg_free__unpacked(static_cast<Nac_AdminDefaultUserCreateAckMsg_struct*>(r));
       }},
      {"AdminReconciliation", sizeof(Nac_AdminReconciliationMsg_struct),
       W().u32(0).u32(1).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).b,
       [](const uint8_t* p, uint32_t n, void* r) {
         return Nac_AdminReconciliationMsg__unpack(p, n, static_cast<Nac_AdminReconciliationMsg_struct*>(r));
       },
       [](void* r) { Nac_AdminReconciliationMsg_free__unpacked(static_cast<Nac_AdminReconciliationMsg_struct*>(r)); }},
  };
}

TEST(MeshAdminAuth, UnpackRefusesShortLongAndTruncatedPayloadsLeavingTheRecordZero) {
  for (auto& k : ReceivedKinds()) {
    SCOPED_TRACE(k.name);
    // A heap block of exactly the record's size, aligned well enough for the struct types cast
    // onto it.
    std::vector<uint8_t> rec(k.size);
    const auto* data = reinterpret_cast<const uint8_t*>(k.payload.data());
    // The whole payload must be accepted first; otherwise the refusals below could come from a bad
    // sample rather than from the cut.
    ASSERT_EQ(k.unpack(data, uint32_t(k.payload.size()), rec.data()), 0);
    k.release(rec.data());
    // Every shorter payload is refused, whichever field it cuts (a text's length, its bytes, its NUL).
    for (size_t n = 0; n < k.payload.size(); ++n) {
      // Filled again for each length, so that the zeros found afterwards are the work of this call
      // and not left from the previous one.
      std::memset(rec.data(), 0xAB, rec.size());
      errno = 0;
      EXPECT_EQ(k.unpack(data, uint32_t(n), rec.data()), -1) << n;
      EXPECT_EQ(errno, EBADMSG);
      EXPECT_TRUE(AllZero(rec.data(), rec.size())) << n;
    }
    // One extra byte is enough for a refusal: the fields have to use up the payload exactly.
    std::string longer = k.payload + '\0';
    EXPECT_EQ(k.unpack(reinterpret_cast<const uint8_t*>(longer.data()), uint32_t(longer.size()), rec.data()), -1);
    EXPECT_TRUE(AllZero(rec.data(), rec.size()));
    // A null record is the caller's mistake and gives EINVAL, even with a valid payload; EBADMSG
    // is kept for bad payloads.
    EXPECT_EQ(k.unpack(data, uint32_t(k.payload.size()), nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(MeshAdminAuth, UnpackRefusesTextsAndCountsThatDoNotFit) {
  // A UserInteractReq payload whose prompt has the length and bytes given, its other fields zero.
  auto interactReq = [](uint32_t len, const std::string& bytes) {
    // The length and the bytes are passed separately so that they can disagree or lack the final
    // NUL.
    return W().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(len).raw(bytes).u32(0).u16(0).u32(0).u32(0).u32(0).u32(0)
        .none().u32(0).u32(0).b;
  };
  struct Case {
    const char* what;
    std::string payload;
  } cases[] = {
      {"text not ending in NUL", interactReq(2, "pX")},
      {"text running past the payload", W().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(0xFFFFFFFF).raw("p").b},
      {"text length past the rest by one", W().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32(3).raw("p").b + '\0'},
  };
  // The last case claims three bytes where two remain, the letter and a NUL, so it catches a
  // bounds check that is off by one.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Nac_UserInteractReqMsg_struct m;
    EXPECT_EQ(Nac_UserInteractReqMsg__unpack(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                             uint32_t(c.payload.size()), &m),
              -1);
    EXPECT_TRUE(AllZero(&m, sizeof m));
  }
  // A text whose bytes hold a NUL before the end is taken as it is.
  std::string inner = interactReq(4, std::string("a\0b\0", 4));
  Nac_UserInteractReqMsg_struct m;
  ASSERT_EQ(Nac_UserInteractReqMsg__unpack(reinterpret_cast<const uint8_t*>(inner.data()), uint32_t(inner.size()), &m),
            0);
  // Compares by length, because a C string comparison would stop at the first NUL and see just
  // "a".
  EXPECT_EQ(std::string(m.interact_prompt, m.interact_prompt_len), std::string("a\0b\0", 4));
  Nac_UserInteractReqMsg_free__unpacked(&m);

  // Counts whose entries do not fit, up to the one whose byte count overflows 32 bits.
  for (uint32_t count : {2u, 0x0AAAAAABu, 0xFFFFFFFFu}) {
    // The payload holds one entry of 24 bytes. A count of 2 needs 48. The count 0x0AAAAAAB times
    // 24 is 2^32 + 8, which wraps to 8 in 32 bits and would seem to fit, so the check must not
    // multiply in that width.
    std::string b = W().u32(0).u32(count).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).b;
    Nac_AdminReconciliationMsg_struct r;
    EXPECT_EQ(Nac_AdminReconciliationMsg__unpack(reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size()), &r),
              -1)
        << count;
    EXPECT_TRUE(AllZero(&r, sizeof r));
  }
}

TEST(MeshAdminAuth, CodecTablesCoverEveryMessageOnce) {
  // The simulated AAA service finds messages by id and name through the same tables.
  std::vector<uint32_t> ids;
  for (const nac::Message* m : nac::AllMessages()) {
    // Compares addresses, not contents: a lookup has to return the same object that the list
    // points to.
    EXPECT_EQ(nac::MessageById(m->id), m);
    EXPECT_EQ(nac::MessageByName(m->name), m);
    ids.push_back(m->id);
  }
  // Vector equality fixes the order as well as the ids. The fuzz target picks a message by its
  // index in this list, so reordering it would change which kind a saved input exercises.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x51A70001, 0x9C1FB6C3, 0xD0FC8435, 0x51A70002, 0x85208559, 0x0CDC4D96,
                                        0x51A70003, 0x44719F38, 0x568C386E}));
  // An unknown id or name gives a null pointer, which callers have to check before use.
  EXPECT_EQ(nac::MessageById(1), nullptr);
  EXPECT_EQ(nac::MessageByName("Nope"), nullptr);
}

}  // namespace
