#pragma once
// The process-wide initialisation that runs first in main, before the command line is read: the
// operation-log sender, the hot-patch registration, the virtual-system library and the
// configuration-database set-up, in this order. None of it depends on the configuration file; its
// lines go to standard error.
namespace cmd::worker::admin {

void ProcessInit();

}  // namespace cmd::worker::admin
