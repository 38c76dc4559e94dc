#pragma once
// The master's root-CA answer (the command "CERT"), apart from the download that waits for it.
#include <string>
#include <string_view>

namespace service::auth::certificate {

// The last certificate of a PEM text: the text is cut after every "-----END CERTIFICATE-----" (each
// piece keeps its end line and the line break before it), pieces that are empty or blank are dropped
// and the last one left is taken; "" when none is left.
std::string getLastCa(std::string_view pem);

}  // namespace service::auth::certificate
