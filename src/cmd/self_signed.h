#pragma once
#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "common/failure.h"

namespace pf {

// A new ECDSA P-256 key and a certificate signed by it, valid for `names` and `addresses`, as
// PEM text: the key first, then the certificate.
struct SelfSigned {
  std::string pem;
  Failure error;
};
SelfSigned makeSelfSignedCertificate(const std::vector<std::string>& names,
                                     const std::vector<boost::asio::ip::address>& addresses);

// How long a made certificate is valid from now: with the hour it starts early, just under the
// 825 days that Apple's systems accept at most for a server certificate.
inline constexpr int kSelfSignedDays = 824;

}  // namespace pf
