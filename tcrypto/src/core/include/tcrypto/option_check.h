#pragma once

#include <boost/program_options/variables_map.hpp>

#include <string>

namespace tcrypto::internal {

// Description of one command-line option that a tool expects.
class opt_base {
public:
    // True when vm holds the option. A required option that is missing throws
    // std::runtime_error ("missing '" + name + "'"); an optional one gives false.
    virtual bool check(const boost::program_options::variables_map& vm, bool required) const = 0;
    virtual std::string name() const = 0;
    virtual ~opt_base() = default;
};

class opt : public opt_base {
public:
    explicit opt(std::string name) : name_(std::move(name)) {}

    bool check(const boost::program_options::variables_map& vm, bool required) const override;
    std::string name() const override { return name_; }

private:
    std::string name_;
};

}  // namespace tcrypto::internal
