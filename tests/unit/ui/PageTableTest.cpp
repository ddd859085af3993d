// What the dialog module relies on in every page's control table: each number names one
// control, every label without a number follows a control of its page, and each line's
// group exists.
#include "PageTestSupport.h"
#include "ui/EthernetPage.h"
#include "ui/MQTTPropertyPage.h"
#include "ui/SSLDialog.h"
#include "ui/SetupPage.h"
#include "ui/TemplatesPage.h"

#include <memory>
#include <set>

namespace
{
// Checks the control table of each of seven pages and dialogs built over one store. Nonzero ids
// must be unique across groups and controls together. Each line's group index must be below the
// group count. The lines together must place as many controls as the table holds. Every unnumbered
// control with a buddy must refer to a control that FindControl finds. The fixture adds nothing to
// PageTest.
class PageTableTest : public PageTest
{
};

TEST_F(PageTableTest, EveryNumberNamesOneControlAndEveryLabelFollowsOne)
{
    // The editor must be bound to an entry, but the entry's contents do not matter for these table
    // checks.
    STemplateEntry entry{"t", "", 0};
    std::vector<std::unique_ptr<CUIPage>> pages;
    pages.push_back(std::make_unique<CSetupPage>(m_globals.Get(), m_store));
    pages.push_back(std::make_unique<CEthernetPage>(m_globals.Get(), m_store));
    pages.push_back(std::make_unique<CSSLDialog>(m_globals.Get(), m_store));
    pages.push_back(std::make_unique<CMQTTPropertyPage>(m_globals.Get(), m_store));
    pages.push_back(std::make_unique<CMQTTPublishPage>(m_globals.Get(), m_store));
    pages.push_back(std::make_unique<CTemplatesPage>(m_globals.Get(), m_store));
    pages.push_back(std::make_unique<CTemplateEditor>(m_globals.Get(), m_store, entry));
    for (const auto& page : pages)
    {
        SCOPED_TRACE(page->Caption());
        // Groups and controls share one id set, so a group and a control with the same nonzero
        // number fail the test.
        std::set<int> numbers;
        for (const SUIGroup& group : page->Groups())
        {
            // An id of 0 marks an unnumbered item, which may repeat.
            if (group.id != 0)
            {
                EXPECT_TRUE(numbers.insert(group.id).second) << group.id;
            }
        }
        for (const SUIControl& control : page->Controls())
        {
            if (control.id != 0)
            {
                EXPECT_TRUE(numbers.insert(control.id).second) << control.id;
            }
        }
        size_t placed = 0;
        for (const SUILine& line : page->Lines())
        {
            EXPECT_LT(line.group, static_cast<int>(page->Groups().size()));
            placed += line.controls.size();
        }
        // Only the totals are compared: the summed line sizes must equal the control count.
        EXPECT_EQ(placed, page->Controls().size());
        for (const SUIControl& control : page->Controls())
        {
            if (control.id == 0 && control.buddy != 0)
            {
                EXPECT_NE(page->FindControl(control.buddy), nullptr) << control.caption;
            }
        }
    }
}
} // namespace
