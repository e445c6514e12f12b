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

// How long a made certificate is valid: the most that Apple's systems accept for a server
// certificate, so the operator's browser on any of them takes it.
inline constexpr int kSelfSignedDays = 825;

}  // namespace pf
