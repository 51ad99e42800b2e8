// Apartments of threads and the proxies that reach their objects from other threads (see
// com_marshal.h for the rules).
#pragma once

#include <memory>

#include "platform/com_marshal.h"

namespace platform::com::detail {

struct Apartment;

// This thread's single-threaded apartment; null on a thread without one (not initialised, or
// multithreaded).
std::shared_ptr<Apartment> CurrentApartment();
// Called by CoInitializeEx on a thread's first initialisation and by the last CoUninitialize.
void EnterApartment(bool singleThreaded);
void LeaveApartment();

// What this thread should use for interface `iid` of `object`, an object of apartment `owner`
// (null: none): the object's own interface, or a proxy. `object` keeps its reference.
HRESULT UnmarshalFrom(const std::shared_ptr<Apartment>& owner, IUnknown* object, REFIID iid, void** out);
// Gives up one reference of interface `iid` of an object of `owner`: on the owner thread the next
// time it serves calls when the interface is one that travels by proxy, else at once (also
// without an owner, on the owner thread, and after the apartment ended).
void ReleaseIn(const std::shared_ptr<Apartment>& owner, IUnknown* object, REFIID iid);

}  // namespace platform::com::detail
