#pragma once

// Owning handles for the GMime and GLib values the reader and the builder create.

#include <gmime/gmime.h>

#include <memory>

namespace welkinor::gmime {

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
struct GFree {
    void operator()(void* memory) const { g_free(memory); }
};
struct DateTimeUnref {
    void operator()(GDateTime* date) const { g_date_time_unref(date); }
};

template<typename T>
using Object = std::unique_ptr<T, ObjectUnref>;
using CharBuffer = std::unique_ptr<char, GFree>;
using DateTime = std::unique_ptr<GDateTime, DateTimeUnref>;

}
