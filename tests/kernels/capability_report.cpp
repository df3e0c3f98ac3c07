// Prints what the kernel library found on this processor and what it was built with: the capability word, the
// name table with each family's availability, the compiled-families table, and the family each entry point of
// the metrics an index uses most resolves to. Cross builds run it under the emulator as different processors.

#include <cstdio>

#include "kernels/vexlane.h"

int main() {
    vexlane_capability_t const word = vexlane_capabilities();
    std::printf("capability word: 0x%X\n", static_cast<unsigned>(word));

    std::size_t count = 0;
    vexlane_named_value_t const* names = vexlane_capability_names(&count);
    std::printf("available:");
    for (std::size_t i = 0; i != count; ++i)
        if (word & names[i].value)
            std::printf(" %s", names[i].name);
    std::printf("\ncompiled:");
    vexlane_named_value_t const* compiled = vexlane_compiled_capabilities(&count);
    for (std::size_t i = 0; i != count; ++i)
        std::printf(" %s=%d", compiled[i].name, static_cast<int>(compiled[i].value));
    std::printf("\n");

    struct {
        char const* name;
        vexlane_metric_kind_t kind;
        vexlane_datatype_t datatype;
    } const entries[] = {
        {"dot f32", vexlane_metric_dot, vexlane_datatype_f32},
        {"cos f32", vexlane_metric_cos, vexlane_datatype_f32},
        {"l2sq f32", vexlane_metric_l2sq, vexlane_datatype_f32},
        {"dot f16", vexlane_metric_dot, vexlane_datatype_f16},
        {"cos f16", vexlane_metric_cos, vexlane_datatype_f16},
        {"l2sq f16", vexlane_metric_l2sq, vexlane_datatype_f16},
        {"dot i8", vexlane_metric_dot, vexlane_datatype_i8},
        {"cos i8", vexlane_metric_cos, vexlane_datatype_i8},
        {"l2sq i8", vexlane_metric_l2sq, vexlane_datatype_i8},
        {"dot f64", vexlane_metric_dot, vexlane_datatype_f64},
    };
    for (auto const& entry : entries) {
        vexlane_kernel_punned_t kernel = nullptr;
        vexlane_capability_t capability = 0;
        vexlane_find_kernel_punned(entry.kind, entry.datatype, word, vexlane_cap_any, &kernel, &capability);
        std::printf("%-9s -> %s\n", entry.name, kernel ? vexlane_capability_name(capability) : "none");
    }
    return 0;
}
