/*
 * Turns the ids that a target deleted into a plan and changes no row itself. Two sets of going ids
 * are filled from the deletions that have a local row, the page set then grows down the tree, and
 * last passes over the input sort each row into delete, move to top or leave alone.
 */
#include "services/sync/target/removal.h"

#include <string_view>
#include <unordered_map>

namespace vellari {

RemovalPlan planRemoteDeletion(const std::vector<TreeRow>& folders, const std::vector<TreeRow>& pages,
                               const std::map<std::string, std::string>& pageBase,
                               const std::set<std::string>& deletedFolders,
                               const std::set<std::string>& deletedPages) {
  std::set<std::string> goneFolders;
  for (const TreeRow& f : folders) {
    if (deletedFolders.count(f.id)) goneFolders.insert(f.id);
  }
  std::set<std::string> gonePages;
  for (const TreeRow& p : pages) {
    if (deletedPages.count(p.id)) gonePages.insert(p.id);
  }
  auto parentGoes = [&](const TreeRow& row) {
    return row.pid && (goneFolders.count(*row.pid) || gonePages.count(*row.pid));
  };
  // A page without an entry in `pageBase` counts as changed, so it is kept.
  auto unchanged = [&](const TreeRow& page) {
    auto base = pageBase.find(page.id);
    return base != pageBase.end() && base->second == page.utime;
  };
  // Pages below a row that goes may go too, and then the pages below them:
  // each row that goes is visited once, its child pages found by its id.
  std::unordered_map<std::string_view, std::vector<const TreeRow*>> childPages;
  // The keys are views into the `pid` strings of `pages`, which must stay unmoved while this map
  // is used.
  for (const TreeRow& p : pages) {
    if (p.pid) childPages[*p.pid].push_back(&p);
  }
  std::vector<std::string> visit(goneFolders.begin(), goneFolders.end());
  visit.insert(visit.end(), gonePages.begin(), gonePages.end());
  while (!visit.empty()) {
    std::string parent = std::move(visit.back());
    visit.pop_back();
    auto children = childPages.find(parent);
    if (children == childPages.end()) continue;
    for (const TreeRow* p : children->second) {
      // A changed page also shields what is below it: if A goes, B under A changed and C under B
      // did not, B moves to the top and C stays under B, in no list.
      if (gonePages.count(p->id) || !unchanged(*p)) continue;
      gonePages.insert(p->id);
      visit.push_back(p->id);
    }
  }
  RemovalPlan plan;
  for (const TreeRow& f : folders) {
    if (goneFolders.count(f.id)) {
      plan.folders.push_back(f.id);
    } else if (parentGoes(f)) {
      plan.foldersToTop.push_back(f.id);
    }
  }
  for (const TreeRow& p : pages) {
    if (gonePages.count(p.id)) {
      plan.pages.push_back(p.id);
    } else if (parentGoes(p)) {
      plan.pagesToTop.push_back(p.id);
    }
  }
  return plan;
}

}  // namespace vellari
