#pragma once
// The diagnostic export and the downloaders of this package.

namespace module::diagnose {

// Enters this package's direct downloaders and asynchronous handlers into the transfer service.
void RegisterDownloaders();

}  // namespace module::diagnose
