// The worker with the test routes of routes.h: the black-box tests' harness, never shipped.
#include "cmd/worker-e2e/routes.h"
#include "cmd/worker/admin/admin.h"

int main(int argc, char** argv) { cmd::worker::admin::Main(argc, argv, &cmd::worker_e2e::AddRoutes); }
