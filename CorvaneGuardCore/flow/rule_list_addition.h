#pragma once
// What adding rules to a rule list makes of it, worked out without copying the list: which of the
// added rules are new, which "Block Until Quit" rules become permanent, and the resulting list as
// references to the rules it is made of. A large import writes that list to the settings file
// and only then copies it into the service, so it never holds the list twice beside the file.

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "flow/rules.h"

namespace cg {

template <typename Rule>
class RuleListAddition {
public:
    // Rules whose target (normal domain, paths and scope) is already in the list, or came earlier
    // in added, are not new. A permanent Block List rule for the target of a "Block Until Quit"
    // rule makes that rule permanent.
    RuleListAddition(const std::vector<Rule>& list, const std::vector<Rule>& added);

    // A rule is new, or a rule becomes permanent.
    bool changesList() const { return changesList_; }
    // One flag per added rule: whether it joins the list.
    const std::vector<bool>& isNew() const { return isNew_; }
    std::size_t newCount() const { return newCount_; }
    // The list after the addition: the new rules in front, in the order given, then the list's
    // own rules. Valid while both vectors given and this object live, until take().
    const std::vector<std::reference_wrapper<const Rule>>& rules() const { return rules_; }
    // The same list built in the storage of added, which must be the vector this object was made
    // with: its new rules are moved to the front, the list's rules copied behind them. A large
    // import thus never holds its rules twice. rules() is empty afterwards.
    std::vector<Rule> take(std::vector<Rule>&& added);

private:
    std::vector<bool> isNew_;
    std::size_t newCount_ = 0;
    bool changesList_ = false;
    // Copies of the list's rules that become permanent.
    std::deque<Rule> madePermanent_;
    std::vector<std::reference_wrapper<const Rule>> rules_;
};

extern template class RuleListAddition<AllowRule>;
extern template class RuleListAddition<BlockRule>;

}  // namespace cg
