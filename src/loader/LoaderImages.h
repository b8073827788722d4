// The loader and second-stage images the tool carries.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zt {

enum class LoaderImage { A, B, C, D, E, F, G, H, SecondStage };

struct EmbeddedImage {
    const std::uint8_t* data;
    std::size_t size;
};

EmbeddedImage GetEmbeddedImage(LoaderImage image);

} // namespace zt
