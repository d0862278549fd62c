// The virtual table of the driver is the binary interface the host calls through: every
// operation must sit in the slot the host's class declarations give it, in exactly this order.
//
// A pointer to a virtual member function holds the slot (Itanium C++ ABI): on most targets ptr
// is 1 + the slot's byte offset and adj is 0; on 32-bit ARM ptr is the byte offset and the
// virtual flag is bit 0 of adj (code addresses there use bit 0 of ptr for Thumb).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quelvar/quelvar.h"
#include "smd/Provider.h"

namespace {

struct MemberPointer {
    std::uintptr_t ptr;
    std::ptrdiff_t adj;
};

// The slot index of a virtual member function, or -1 when the pointer is not virtual.
template <typename F>
long slot_of(F f) {
    static_assert(sizeof(F) == sizeof(MemberPointer), "Itanium member function pointer");
    MemberPointer mp;
    std::memcpy(&mp, &f, sizeof mp);
    std::uintptr_t offset;
    if (mp.adj & 1) {
        offset = mp.ptr;  // virtual flag in adj
    } else if (mp.ptr & 1) {
        offset = mp.ptr - 1;
    } else {
        return -1;
    }
    if (offset % sizeof(void*) != 0) return -1;
    return static_cast<long>(offset / sizeof(void*));
}

struct Slot {
    const char* name;
    long slot;
};

}  // namespace

TEST(VirtualTable, DriverOperationsSitInTheHostsOrder) {
    using Q = quelvar;
    using Tab = SPModbus::tab_type;
    // Table order; the destructor (two Itanium entries, complete and deleting) follows
    // UseControllerDb and cannot be named by a member pointer.
    const Slot slots[] = {
        {"Get_Value", slot_of(static_cast<double (Q::*)(unsigned, const std::string&) const>(&Q::Get_Value))},
        {"LoadFromCache(string)", slot_of(static_cast<int (Q::*)(const std::string&)>(&Q::LoadFromCache))},
        {"LoadFromCache(bytes)", slot_of(static_cast<int (Q::*)(const unsigned char*, int)>(&Q::LoadFromCache))},
        {"DataId", slot_of(&Q::DataId)},
        {"DeviceType", slot_of(&Q::DeviceType)},
        {"DeviceIoControl", slot_of(&Q::DeviceIoControl)},
        {"RoundDone", slot_of(&Q::RoundDone)},
        {"UseControllerDb", slot_of(&Q::UseControllerDb)},
        {"Reset", slot_of(&Q::Reset)},
        {"InitV", slot_of(&Q::InitV)},
        {"Init", slot_of(&Q::Init)},
        {"InitSetting", slot_of(&Q::InitSetting)},
        {"IsSupportDevice", slot_of(&Q::IsSupportDevice)},
        {"GetChildVDevice", slot_of(&Q::GetChildVDevice)},
        {"GetAllChildVDevices", slot_of(&Q::GetAllChildVDevices)},
        {"SendSP", slot_of(&Q::SendSP)},
        {"SendDelayData", slot_of(&Q::SendDelayData)},
        {"SendDoData", slot_of(&Q::SendDoData)},
        {"ReadDi", slot_of(&Q::ReadDi)},
        {"ReadAi", slot_of(&Q::ReadAi)},
        {"Get_SP_Value", slot_of(&Q::Get_SP_Value)},
        {"RefreshStatus", slot_of(&Q::RefreshStatus)},
        {"process", slot_of(&Q::process)},
        {"IsProcessing", slot_of(&Q::IsProcessing)},
        {"IsStalled", slot_of(&Q::IsStalled)},
        {"SendData", slot_of(&Q::SendData)},
        {"SendParityData", slot_of(&Q::SendParityData)},
        {"OpenPort", slot_of(&Q::OpenPort)},
        {"ClosePort", slot_of(&Q::ClosePort)},
        {"process_payload", slot_of(static_cast<int (Q::*)(Tab, unsigned)>(&Q::process_payload))},
        {"on_error", slot_of(&Q::on_error)},
        {"RunCheckThreshold", slot_of(&Q::RunCheckThreshold)},
        {"GenJsonData", slot_of(&Q::GenJsonData)},
    };
    const long destructorSlots = 2;
    const std::size_t afterDestructor = 8;  // Reset is the first operation after it

    long previous = -1;
    for (std::size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
        SCOPED_TRACE(slots[i].name);
        ASSERT_GE(slots[i].slot, 0) << "not virtual";
        EXPECT_GT(slots[i].slot, previous);
        // No slot of its own between two neighbours in the table, the destructor's aside.
        const long expected = static_cast<long>(i) + (i >= afterDestructor ? destructorSlots : 0);
        EXPECT_EQ(slots[i].slot, expected);
        previous = slots[i].slot;
    }
}

TEST(VirtualTable, ProviderCreateFollowsTheDestructor) {
    EXPECT_EQ(slot_of(&SMDSPDeviceProvider::create), 2);
}
