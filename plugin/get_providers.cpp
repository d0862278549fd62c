// The plug-in's one exported symbol.
#include <memory>
#include <vector>

#include "quelvarProvider.h"

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
// Builds a new list holding one quelvarProvider on each call. C linkage keeps the symbol name
// unmangled, but the C++ return type still needs host and plug-in to share an ABI.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers() {
    std::vector<std::shared_ptr<Provider>> providers;
    std::shared_ptr<Provider> provider = std::make_shared<quelvarProvider>();
    providers.push_back(std::move(provider));
    return providers;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
