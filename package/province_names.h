// The 34 provinces in selection order, shared by the province dialog and the
// province assembly, and the record that carries the user's choice between them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pelmora {

constexpr std::size_t kProvinceCount = 34;
constexpr std::size_t kMaxChosenProvinces = 12;  // dialog texts, click rule and OK rule
constexpr std::size_t kProvinceNameSlot = 20;    // GBK name slot, zero-filled
constexpr int kProvinceControlIdBase = 2000;     // check box of province i has id 2000 + i

struct ProvinceName {
    const char* gbk;   // zero-terminated GBK bytes, as package blocks name it
    const char* utf8;  // the same name for display
};

// Index i: flag i of ProvinceSelection::selected, check box 2000 + i, and the
// block name the assembly looks for.
const std::array<ProvinceName, kProvinceCount>& ProvinceNames();

// The answer to the province question. `selected` means something only when
// mode is 1 (then 1..12 flags are 1); with mode 0 nothing may read the flags.
struct ProvinceSelection {
    int32_t mode = 0;  // 0: national slim package; 1: the flagged provinces
    std::array<int32_t, kProvinceCount> selected{};
};

}  // namespace pelmora
