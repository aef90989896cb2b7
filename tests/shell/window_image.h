#pragma once

// What a window shows, as pixels: read from the X server, counted by colour, and saved as a PNG
// for a person to look at after the run.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace welkinor::testing {

struct Rgb {
    std::uint8_t red { 0 };
    std::uint8_t green { 0 };
    std::uint8_t blue { 0 };
    bool operator==(Rgb const&) const = default;
};

struct WindowImage {
    int width { 0 };
    int height { 0 };
    std::vector<Rgb> pixels; // row by row

    std::size_t count(Rgb colour) const;
    // Writes the image as a PNG file, creating its folder; false when it cannot.
    bool save_png(std::filesystem::path const& file) const;
};

}
