#include "unidata/ThresholdRule.h"

namespace unidata {

bool next_rule_state(bool, bool active, float, float, float) { return active; }  // TODO
std::string number_text(float) { return {}; }                                      // TODO
std::string rule_description(bool, bool, float, float) { return {}; }               // TODO

}  // namespace unidata
