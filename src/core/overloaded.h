#pragma once

// One visitor made of several lambdas, for std::visit over a variant of message kinds.

namespace welkinor {

template<typename... Kinds>
struct Overloaded : Kinds... {
    using Kinds::operator()...;
};

}
