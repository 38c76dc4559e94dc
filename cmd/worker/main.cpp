#include "cmd/worker/admin/admin.h"

int main(int argc, char** argv) { cmd::worker::admin::Main(argc, argv); }
