/*
 * Creates quelvar drivers on the heap behind the provider interface.
 */
#include "quelvarProvider.h"

#include "quelvar/quelvar.h"

quelvarProvider::~quelvarProvider() = default;

SMDSPDevice* quelvarProvider::create() const { return new quelvar(); }
