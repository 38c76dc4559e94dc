/*
 * Connects the database library's descriptors to one epoll descriptor and serves them on a thread
 * of its own. epoll_init creates it and gives the library tolv_db_heart_connect_epoll, through
 * which descriptors are added and removed; the thread waits for ready ones and hands each back
 * through db_handle_event. These paths share g_epfd, so it must be set before the library can call
 * back. Two further functions build the native requests for the subscription connection and the
 * first-login byte.
 */
#include "common/qodb/qodb_glue.h"

#include <errno.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/qodb/qodb.h"
#include "common/rt/duration.h"
#include "common/rt/go.h"
#include "db_access.h"
#include "gralo_mesh.h"
#include "kvet_agent.h"
#include "ziv/core/logs/logs.h"

namespace common::qodb {

namespace logs = ziv::core::logs;

namespace {

constexpr int kMaxEvents = 32;
std::atomic<int> g_epfd{-1};

// The event thread: registered with the dead-loop monitor, it hands every ready descriptor back to
// the database library.
void qodb_event_task(int epfd) {
  if (epfd == -1) return;
  if (int ret = KVET_RegDeadloopMon(static_cast<uint32_t>(common::rt::TaskId()), 60, 120, 180, 240)) {
    logs::Error("[qodb]register dead loop monitor err, code=%d", ret);
    return;
  }
  MESH_EPOLL_EVENT_S recs[kMaxEvents];
  for (;;) {
    int n = MESH_EpollWait(epfd, recs, kMaxEvents, -1);
    if (n <= 0) {
      // A wait that fails for another reason than a signal is retried after a pause, never in a spin.
      if (n < 0 && MESH_GetErrorNo() != EINTR) std::this_thread::sleep_for(common::rt::Millis(100));
      continue;
    }
    KVET_DmOpers(0);
    for (int i = 0; i < n; ++i) db_handle_event(recs[i].iFd);
    KVET_DmOpers(1);
  }
}

}  // namespace

int qodb_event_fd() { return g_epfd.load(); }

void tolv_db_epoll_close() {
  // The exchange lets only one of several callers obtain the descriptor, so it is closed once; a
  // second call sees -1 and does nothing.
  int fd = g_epfd.exchange(-1);
  if (fd >= 0) MESH_Close(fd);
}

int tolv_db_handle_event(int fd, uint32_t, void*) { return db_handle_event(fd); }

int tolv_db_heart_connect_epoll(int fd, int remove) {
  if (remove) return MESH_EpollCtl(g_epfd.load(), MESH_EPOLL_CTL_DEL, fd, nullptr);
  MESH_EPOLL_EVENT_S rec;
  std::memset(&rec, 0, sizeof rec);
  rec.uiEvents = MESH_EPOLLIN;
  rec.pfCallback = &tolv_db_handle_event;
  rec.iFd = fd;
  return MESH_EpollCtl(g_epfd.load(), MESH_EPOLL_CTL_ADD, fd, &rec);
}

int epoll_init() {
  int epfd = MESH_EpollCreate();
  // Stored before db_heartbeat_reg, because the callback registered there reads g_epfd and can run
  // as soon as the library has it.
  g_epfd.store(epfd);
  if (epfd < 0) return -1;
  int ret = db_heartbeat_reg(&tolv_db_heart_connect_epoll, nullptr);
  if (ret == DB_OK) {
    if (!common::rt::Go("tolv-qodb", [epfd] { qodb_event_task(epfd); })) {
      tolv_db_epoll_close();
      return EAGAIN;
    }
    return 0;
  }
  tolv_db_epoll_close();
  // When no heartbeat is needed, no thread is started and the caller sees 0; other codes are
  // passed on.
  return ret == DB_ERR_NO_HEARTBEAT ? 0 : ret;
}

int create_sub_conn(db_conn_t** conn) {
  db_conn_para_t para;
  std::memset(&para, 0, sizeof para);
  para.server_locator = kServerLocator;
  para.user_name = kUserName;
  return db_create_sub_connect(&para, &tolv_db_heart_connect_epoll, conn);
}

int get_aaa_navigator_first_login(uint8_t* flag) {
  db_obj_t* obj = nullptr;
  if (int ret = db_create_aaa_navigator_firstlogin_data_obj(3, 0, &obj, nullptr)) return ret;
  // Key description: the word 0x00010004 (a 4-byte key) and twelve zero bytes; the key 20200618.
  unsigned char keydesc[16] = {0x04, 0x00, 0x01, 0x00};
  const uint32_t key = 20200618;
  int ret = db_read_obj(obj, keydesc, &key);
  // The byte is fetched only after a successful read, and the object is released on both paths;
  // ret keeps the first failure.
  if (ret == 0) ret = db_get_aaa_navigator_firstlogin_data_first_login(obj, flag);
  db_release_aaa_navigator_firstlogin_data_object(obj);
  return ret;
}

}  // namespace common::qodb
