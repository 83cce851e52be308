// Which local rows a deletion from the target removes.
#include "services/sync/target/removal.h"

#include <gtest/gtest.h>

namespace vellari {
namespace {

TEST(PlanRemoteDeletionTest, OnlyUnchangedPagesGoWithTheirParent) {
  // Folders: F (deleted) > G (still on the target); page tree below F and P.
  std::vector<TreeRow> folders = {{"F", std::nullopt, "t1"}, {"G", "F", "t1"}, {"K", std::nullopt, "t1"}};
  std::vector<TreeRow> pages = {
      {"same", "F", "t1"},       // unchanged since the base: goes
      {"edited", "F", "t9"},     // edited here: stays, at the top level
      {"new", "F", "t1"},        // created here (not in the base): stays
      {"inG", "G", "t1"},        // in a surviving folder: stays where it is
      {"below", "same", "t1"},   // unchanged below a page that goes: goes
      {"belowEdited", "edited", "t1"},  // below a survivor: untouched
      {"P", std::nullopt, "t1"}, // deleted page
      {"Pkid", "P", "t5"},       // edited below a deleted page: to the top
      {"other", "K", "t1"},      // elsewhere
  };
  std::map<std::string, std::string> base = {{"same", "t1"}, {"edited", "t1"}, {"inG", "t1"}, {"below", "t1"},
                                             {"belowEdited", "t1"}, {"P", "t1"}, {"Pkid", "t1"}, {"other", "t1"}};
  RemovalPlan plan = planRemoteDeletion(folders, pages, base, {"F", "gone"}, {"P"});
  EXPECT_EQ(plan.folders, (std::vector<std::string>{"F"}));
  EXPECT_EQ(plan.pages, (std::vector<std::string>{"same", "below", "P"}));
  EXPECT_EQ(plan.foldersToTop, (std::vector<std::string>{"G"}));
  EXPECT_EQ(plan.pagesToTop, (std::vector<std::string>{"edited", "new", "Pkid"}));
}

TEST(PlanRemoteDeletionTest, AParentCycleEndsTheWalk) {
  std::vector<TreeRow> pages = {{"a", "b", "t1"}, {"b", "a", "t1"}, {"c", "a", "t2"}};
  std::map<std::string, std::string> base = {{"a", "t1"}, {"b", "t1"}, {"c", "t1"}};
  RemovalPlan plan = planRemoteDeletion({}, pages, base, {}, {"a"});
  EXPECT_EQ(plan.pages, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(plan.pagesToTop, (std::vector<std::string>{"c"}));
}

// A long chain of pages listed from the deepest up, below a deleted folder:
// the unchanged pages go down to the first changed one, which moves to the
// top level with everything below it left in place.
TEST(PlanRemoteDeletionTest, ALongChainListedFromTheBottomGoesDownToItsFirstChange) {
  constexpr int kDepth = 3000;
  constexpr int kChanged = 2000;
  std::vector<TreeRow> folders = {{"F", std::nullopt, "t1"}};
  std::vector<TreeRow> pages;
  std::map<std::string, std::string> base;
  for (int i = kDepth - 1; i >= 0; --i) {
    std::string id = "p" + std::to_string(i);
    pages.push_back({id, i == 0 ? std::string("F") : "p" + std::to_string(i - 1), i == kChanged ? "t2" : "t1"});
    base[id] = "t1";
  }
  RemovalPlan plan = planRemoteDeletion(folders, pages, base, {"F"}, {});
  std::vector<std::string> gone;
  for (int i = kChanged - 1; i >= 0; --i) gone.push_back("p" + std::to_string(i));
  EXPECT_EQ(plan.folders, (std::vector<std::string>{"F"}));
  EXPECT_EQ(plan.pages, gone);
  EXPECT_EQ(plan.pagesToTop, (std::vector<std::string>{"p" + std::to_string(kChanged)}));
}

}  // namespace
}  // namespace vellari
