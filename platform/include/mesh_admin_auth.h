/* Administrator-authentication message library (stand-in of the device's libmesh_admin_auth).
 *
 * The worker and the AAA service exchange fixed-layout records over one mesh socket. The worker fills
 * or reads the native records below; the library turns them into frames of the mesh library
 * (gralo_mesh.h: u32 message id, u32 payload length, payload; little-endian) and back.
 *
 * Payload of a record on the wire: its fields in the order of the structure, reserved fields left
 * out, no padding, all little-endian:
 *   - integers at their width (u32 unless the field is narrower);
 *   - an IPv4 address as the u32 number whose most significant byte is the first octet
 *     (192.0.2.1 is 0xC0000201);
 *   - an IPv6 address as its 16 bytes in network order;
 *   - a text (a length field and a pointer in the record) as: u32 length counting the closing NUL,
 *     then length - 1 bytes, then the NUL; length 0 carries no bytes;
 *   - the reconciliation list (users_len and users) as: u32 count, then count entries of six u32.
 * Unpacking refuses a payload shorter than its fields or with bytes left over, a text running past
 * the payload or not ending in NUL, and a count whose entries do not fit.
 *
 * Message identifiers (the wire's u32 id) and directions (W worker, A AAA service):
 *   AdminAuthenReq            0x51A70001  W->A      AdminAuthenAck             0x9C1FB6C3  A->W
 *   UserInteractReq           0xD0FC8435  A->W      UserInteractAck            0x51A70002  W->A
 *   AdminDownReq              0x85208559  both      AdminDownAck               0x0CDC4D96  A->W
 *   AdminDefaultUserCreateReq 0x51A70003  W->A      AdminDefaultUserCreateAck  0x44719F38  A->W
 *   AdminReconciliation       0x568C386E  both
 *
 * Calls:
 *   *__sendmsg (fd, record, 1[, 0]): packs the record and writes one frame with MESH_SendMsg; the
 *     packed bytes are overwritten with zeros afterwards. Returns the payload length, or -1 with
 *     errno: EINVAL for a bad argument or a text or list whose pointer is missing, EMSGSIZE for a
 *     payload over 65536 bytes (nothing is written then), else the mesh library's error.
 *   *__unpack (payload, length, record): fills the record from a received payload. 0, or -1 (errno
 *     EINVAL or EBADMSG) with the record all zero and owning nothing.
 *   *_free__unpacked (record): frees every text and list the record points to (whether unpack or
 *     the caller allocated it with malloc) and sets those pointers and lengths to 0; the record itself
 *     is the caller's. A null record is ignored.
 *
 * The records are a binary interface for 64-bit targets (8-byte pointers, natural alignment).
 */
#ifndef WORKER_PLATFORM_MESH_ADMIN_AUTH_H
#define WORKER_PLATFORM_MESH_ADMIN_AUTH_H
#include <stddef.h>
#include <stdint.h>

#include "fixed_layout.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NAC_ADMIN_AUTHEN_REQ_MSG_ID 0x51A70001u
#define NAC_ADMIN_AUTHEN_ACK_MSG_ID 0x9C1FB6C3u
#define NAC_USER_INTERACT_REQ_MSG_ID 0xD0FC8435u
#define NAC_USER_INTERACT_ACK_MSG_ID 0x51A70002u
#define NAC_ADMIN_DOWN_REQ_MSG_ID 0x85208559u
#define NAC_ADMIN_DOWN_ACK_MSG_ID 0x0CDC4D96u
#define NAC_ADMIN_DEFAULT_USER_CREATE_REQ_MSG_ID 0x51A70003u
#define NAC_ADMIN_DEFAULT_USER_CREATE_ACK_MSG_ID 0x44719F38u
#define NAC_ADMIN_RECONCILIATION_MSG_ID 0x568C386Eu

/* The largest payload the library sends or the worker receives. */
#define NAC_MAX_PAYLOAD 65536u

typedef struct Nac_Ipv6Addr_struct {
  uint8_t u6_ucaddr[16]; /* network order */
} Nac_Ipv6Addr_struct;

typedef struct Nac_AdminAuthenReqMsg_struct {
  uint32_t vr_id;
  uint32_t vsys_id;
  uint32_t task_id;
  uint32_t trans_number;
  uint32_t source_index;
  uint32_t dest_index;
  uint32_t authen_type;
  uint32_t user_name_len;
  char *user_name;
  uint32_t password_len;
  uint32_t reserved0;
  char *password;
  uint32_t access_type;
  uint32_t ipv4_addr;
  Nac_Ipv6Addr_struct ipv6_addr;
  uint32_t user_level;
  uint32_t line_index;
  uint32_t result;
  uint32_t trans_id;
  uint32_t vpn_id;
  uint32_t port_type;
  uint32_t author_type;
  uint32_t is_reauthen;
  uint32_t is_support_vsys;
  uint32_t reserved1;
} Nac_AdminAuthenReqMsg_struct;

typedef struct Nac_AdminAuthenAckMsg_struct {
  uint32_t vr_id;
  uint32_t vsys_id;
  uint32_t task_id;
  uint32_t trans_number;
  uint32_t source_index;
  uint32_t dest_index;
  uint32_t result;
  uint32_t user_level;
  uint32_t authen_method;
  uint32_t file_author_type;
  uint32_t ftp_dir_len;
  uint32_t reserved0;
  int8_t *ftp_dir;
  uint32_t delay_time;
  uint32_t reply_message_len;
  char *reply_message;
  uint32_t user_author_mode;
  uint32_t idle_timeout;
  uint32_t trans_id;
  uint32_t user_name_len;
  char *user_name;
  uint32_t lastlogin_ipv4;
  Nac_Ipv6Addr_struct lastlogin_ipv6;
  uint32_t lastlogin_time;
  uint32_t loginfail_cnt;
  uint32_t fail_reason;
  uint32_t user_group_id;
  uint32_t reserved1;
} Nac_AdminAuthenAckMsg_struct;

typedef struct Nac_UserInteractReqMsg_struct {
  uint32_t vr_id;
  uint32_t vsys_id;
  uint32_t task_id;
  uint32_t trans_number;
  uint32_t source_index;
  uint32_t dest_index;
  uint32_t interact_prompt_len;
  uint32_t reserved0;
  char *interact_prompt;
  uint32_t max_input_len;
  uint16_t interact_type;
  uint16_t reserved1;
  uint32_t interact_reason;
  uint32_t access_type;
  uint32_t interact_timeout;
  uint32_t trans_id;
  uint32_t user_name_len;
  uint32_t reserved2;
  char *user_name;
  uint32_t min_pwd_len;
  uint32_t pwd_complexity;
} Nac_UserInteractReqMsg_struct;

typedef struct Nac_UserInteractAckMsg_struct {
  uint32_t vr_id;
  uint32_t vsys_id;
  uint32_t task_id;
  uint32_t trans_number;
  uint32_t source_index;
  uint32_t dest_index;
  uint32_t interact_reason;
  uint32_t result;
  uint32_t trans_id;
  uint32_t user_input_len;
  char *user_input;
} Nac_UserInteractAckMsg_struct;

typedef struct Nac_AdminDownReqMsg_struct {
  uint32_t vr_id;
  uint32_t vsys_id;
  uint32_t task_id;
  uint32_t trans_number;
  uint32_t source_index;
  uint32_t dest_index;
  uint32_t down_reason;
  uint32_t trans_id;
} Nac_AdminDownReqMsg_struct;

typedef struct Nac_AdminDownAckMsg_struct {
  uint32_t vr_id;
  uint32_t vsys_id;
  uint32_t task_id;
  uint32_t trans_number;
  uint32_t source_index;
  uint32_t dest_index;
  uint32_t result;
} Nac_AdminDownAckMsg_struct;

typedef struct Nac_AdminDefaultUserCreateReqMsg_struct {
  uint32_t trans_number;
  uint32_t user_name_len;
  char *user_name;
  uint32_t password_len;
  uint32_t reserved0;
  char *password;
  uint32_t password_confirm_len;
  uint32_t reserved1;
  char *password_confirm;
  uint32_t service_type;
  uint8_t isForceChangePwd;
  uint8_t reserved2[3];
} Nac_AdminDefaultUserCreateReqMsg_struct;

typedef struct Nac_AdminDefaultUserCreateAckMsg_struct {
  uint32_t trans_number;
  uint32_t result;
} Nac_AdminDefaultUserCreateAckMsg_struct;

typedef struct Nac_ReconciliationTbl_struct {
  uint32_t vsys_id;
  uint32_t task_id;
  uint32_t source_index;
  uint32_t dest_index;
  uint32_t trans_id;
  uint32_t access_type;
} Nac_ReconciliationTbl_struct;

typedef struct Nac_AdminReconciliationMsg_struct {
  uint32_t vr_id;
  uint32_t users_len;
  Nac_ReconciliationTbl_struct *users;
} Nac_AdminReconciliationMsg_struct;

/* ---- sending (worker -> AAA service); flag is always 1, reserved always 0 ---- */
int Nac_AdminAuthenReqMsg__sendmsg(int fd, const Nac_AdminAuthenReqMsg_struct *msg, int flag);
int Nac_UserInteractAckMsg__sendmsg(int fd, const Nac_UserInteractAckMsg_struct *msg, int flag);
int Nac_AdminDownReqMsg__sendmsg(int fd, const Nac_AdminDownReqMsg_struct *msg, int flag);
int Nac_AdminDefaultUserCreateReqMsg__sendmsg(int fd, const Nac_AdminDefaultUserCreateReqMsg_struct *msg, int flag);
int Nac_AdminReconciliationMsg__sendmsg(int fd, const Nac_AdminReconciliationMsg_struct *msg, int flag, int reserved);

/* ---- unpacking (received payloads) ---- */
int Nac_AdminAuthenAckMsg__unpack(const uint8_t *data, uint32_t len, Nac_AdminAuthenAckMsg_struct *msg);
int Nac_UserInteractReqMsg__unpack(const uint8_t *data, uint32_t len, Nac_UserInteractReqMsg_struct *msg);
int Nac_AdminDownReqMsg__unpack(const uint8_t *data, uint32_t len, Nac_AdminDownReqMsg_struct *msg);
int Nac_AdminDownAckMsg__unpack(const uint8_t *data, uint32_t len, Nac_AdminDownAckMsg_struct *msg);
int Nac_AdminDefaultUserCreateAckMsg__unpack(const uint8_t *data, uint32_t len,
                                             Nac_AdminDefaultUserCreateAckMsg_struct *msg);
int Nac_AdminReconciliationMsg__unpack(const uint8_t *data, uint32_t len, Nac_AdminReconciliationMsg_struct *msg);

/* ---- releasing what a record points to ---- */
void Nac_AdminAuthenReqMsg_free__unpacked(Nac_AdminAuthenReqMsg_struct *msg);
void Nac_AdminAuthenAckMsg_free__unpacked(Nac_AdminAuthenAckMsg_struct *msg);
void Nac_UserInteractReqMsg_free__unpacked(Nac_UserInteractReqMsg_struct *msg);
void Nac_UserInteractAckMsg_free__unpacked(Nac_UserInteractAckMsg_struct *msg);
void Nac_AdminDownReqMsg_free__unpacked(Nac_AdminDownReqMsg_struct *msg);
void Nac_AdminDownAckMsg_free__unpacked(Nac_AdminDownAckMsg_struct *msg);
void Nac_AdminDefaultUserCreateReqMsg_free__unpacked(Nac_AdminDefaultUserCreateReqMsg_struct *msg);
void Nac_AdminDefaultUserCreateAckMsg_free__unpacked(Nac_AdminDefaultUserCreateAckMsg_struct *msg);
void Nac_AdminReconciliationMsg_free__unpacked(Nac_AdminReconciliationMsg_struct *msg);

/* ---- the layout, checked wherever this header is compiled ---- */

WORKER_FIXED_SIZE(Nac_Ipv6Addr_struct, 16);

WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, vr_id, 0);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, vsys_id, 4);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, task_id, 8);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, trans_number, 12);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, source_index, 16);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, dest_index, 20);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, authen_type, 24);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, user_name_len, 28);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, user_name, 32);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, password_len, 40);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, reserved0, 44);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, password, 48);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, access_type, 56);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, ipv4_addr, 60);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, ipv6_addr, 64);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, user_level, 80);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, line_index, 84);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, result, 88);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, trans_id, 92);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, vpn_id, 96);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, port_type, 100);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, author_type, 104);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, is_reauthen, 108);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, is_support_vsys, 112);
WORKER_FIXED_AT(Nac_AdminAuthenReqMsg_struct, reserved1, 116);
WORKER_FIXED_SIZE(Nac_AdminAuthenReqMsg_struct, 120);

WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, vr_id, 0);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, vsys_id, 4);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, task_id, 8);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, trans_number, 12);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, source_index, 16);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, dest_index, 20);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, result, 24);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, user_level, 28);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, authen_method, 32);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, file_author_type, 36);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, ftp_dir_len, 40);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, reserved0, 44);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, ftp_dir, 48);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, delay_time, 56);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, reply_message_len, 60);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, reply_message, 64);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, user_author_mode, 72);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, idle_timeout, 76);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, trans_id, 80);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, user_name_len, 84);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, user_name, 88);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, lastlogin_ipv4, 96);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, lastlogin_ipv6, 100);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, lastlogin_time, 116);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, loginfail_cnt, 120);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, fail_reason, 124);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, user_group_id, 128);
WORKER_FIXED_AT(Nac_AdminAuthenAckMsg_struct, reserved1, 132);
WORKER_FIXED_SIZE(Nac_AdminAuthenAckMsg_struct, 136);

WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, vr_id, 0);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, vsys_id, 4);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, task_id, 8);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, trans_number, 12);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, source_index, 16);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, dest_index, 20);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, interact_prompt_len, 24);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, reserved0, 28);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, interact_prompt, 32);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, max_input_len, 40);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, interact_type, 44);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, reserved1, 46);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, interact_reason, 48);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, access_type, 52);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, interact_timeout, 56);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, trans_id, 60);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, user_name_len, 64);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, reserved2, 68);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, user_name, 72);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, min_pwd_len, 80);
WORKER_FIXED_AT(Nac_UserInteractReqMsg_struct, pwd_complexity, 84);
WORKER_FIXED_SIZE(Nac_UserInteractReqMsg_struct, 88);

WORKER_FIXED_AT(Nac_UserInteractAckMsg_struct, vr_id, 0);
WORKER_FIXED_AT(Nac_UserInteractAckMsg_struct, vsys_id, 4);
WORKER_FIXED_AT(Nac_UserInteractAckMsg_struct, task_id, 8);
WORKER_FIXED_AT(Nac_UserInteractAckMsg_struct, trans_number, 12);
WORKER_FIXED_AT(Nac_UserInteractAckMsg_struct, source_index, 16);
WORKER_FIXED_AT(Nac_UserInteractAckMsg_struct, dest_index, 20);
WORKER_FIXED_AT(Nac_UserInteractAckMsg_struct, interact_reason, 24);
WORKER_FIXED_AT(Nac_UserInteractAckMsg_struct, result, 28);
WORKER_FIXED_AT(Nac_UserInteractAckMsg_struct, trans_id, 32);
WORKER_FIXED_AT(Nac_UserInteractAckMsg_struct, user_input_len, 36);
WORKER_FIXED_AT(Nac_UserInteractAckMsg_struct, user_input, 40);
WORKER_FIXED_SIZE(Nac_UserInteractAckMsg_struct, 48);

WORKER_FIXED_AT(Nac_AdminDownReqMsg_struct, vr_id, 0);
WORKER_FIXED_AT(Nac_AdminDownReqMsg_struct, vsys_id, 4);
WORKER_FIXED_AT(Nac_AdminDownReqMsg_struct, task_id, 8);
WORKER_FIXED_AT(Nac_AdminDownReqMsg_struct, trans_number, 12);
WORKER_FIXED_AT(Nac_AdminDownReqMsg_struct, source_index, 16);
WORKER_FIXED_AT(Nac_AdminDownReqMsg_struct, dest_index, 20);
WORKER_FIXED_AT(Nac_AdminDownReqMsg_struct, down_reason, 24);
WORKER_FIXED_AT(Nac_AdminDownReqMsg_struct, trans_id, 28);
WORKER_FIXED_SIZE(Nac_AdminDownReqMsg_struct, 32);

WORKER_FIXED_AT(Nac_AdminDownAckMsg_struct, vr_id, 0);
WORKER_FIXED_AT(Nac_AdminDownAckMsg_struct, vsys_id, 4);
WORKER_FIXED_AT(Nac_AdminDownAckMsg_struct, task_id, 8);
WORKER_FIXED_AT(Nac_AdminDownAckMsg_struct, trans_number, 12);
WORKER_FIXED_AT(Nac_AdminDownAckMsg_struct, source_index, 16);
WORKER_FIXED_AT(Nac_AdminDownAckMsg_struct, dest_index, 20);
WORKER_FIXED_AT(Nac_AdminDownAckMsg_struct, result, 24);
WORKER_FIXED_SIZE(Nac_AdminDownAckMsg_struct, 28);

WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, trans_number, 0);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, user_name_len, 4);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, user_name, 8);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, password_len, 16);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, reserved0, 20);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, password, 24);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, password_confirm_len, 32);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, reserved1, 36);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, password_confirm, 40);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, service_type, 48);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, isForceChangePwd, 52);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateReqMsg_struct, reserved2, 53);
WORKER_FIXED_SIZE(Nac_AdminDefaultUserCreateReqMsg_struct, 56);

WORKER_FIXED_AT(Nac_AdminDefaultUserCreateAckMsg_struct, trans_number, 0);
WORKER_FIXED_AT(Nac_AdminDefaultUserCreateAckMsg_struct, result, 4);
WORKER_FIXED_SIZE(Nac_AdminDefaultUserCreateAckMsg_struct, 8);

WORKER_FIXED_AT(Nac_ReconciliationTbl_struct, vsys_id, 0);
WORKER_FIXED_AT(Nac_ReconciliationTbl_struct, task_id, 4);
WORKER_FIXED_AT(Nac_ReconciliationTbl_struct, source_index, 8);
WORKER_FIXED_AT(Nac_ReconciliationTbl_struct, dest_index, 12);
WORKER_FIXED_AT(Nac_ReconciliationTbl_struct, trans_id, 16);
WORKER_FIXED_AT(Nac_ReconciliationTbl_struct, access_type, 20);
WORKER_FIXED_SIZE(Nac_ReconciliationTbl_struct, 24);

WORKER_FIXED_AT(Nac_AdminReconciliationMsg_struct, vr_id, 0);
WORKER_FIXED_AT(Nac_AdminReconciliationMsg_struct, users_len, 4);
WORKER_FIXED_AT(Nac_AdminReconciliationMsg_struct, users, 8);
WORKER_FIXED_SIZE(Nac_AdminReconciliationMsg_struct, 16);

#ifdef __cplusplus
}
#endif
#endif
