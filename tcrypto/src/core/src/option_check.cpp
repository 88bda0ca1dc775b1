/*
 * Looks name_ up among the parsed options; absence gives false, or an exception when the option is
 * required.
 */
#include "tcrypto/option_check.h"

#include <stdexcept>

namespace tcrypto::internal {

bool opt::check(const boost::program_options::variables_map& vm, bool required) const {
    if (vm.count(name_) > 0) {
        return true;
    }
    if (required) {
        throw std::runtime_error("missing '" + name_ + "'");
    }
    return false;
}

}  // namespace tcrypto::internal
