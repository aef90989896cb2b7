#pragma once

// One visitor made of several lambdas, for std::visit over a variant of message kinds.

namespace welkinor {

template<typename... Kinds>
struct Overloaded : Kinds... {
    using Kinds::operator()...;
};

// Written out for clang before 17, which does not deduce an aggregate's arguments by itself.
template<typename... Kinds>
Overloaded(Kinds...) -> Overloaded<Kinds...>;

}
