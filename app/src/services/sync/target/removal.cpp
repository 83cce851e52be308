#include "services/sync/target/removal.h"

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
  auto unchanged = [&](const TreeRow& page) {
    auto base = pageBase.find(page.id);
    return base != pageBase.end() && base->second == page.utime;
  };
  // Pages below a page that goes may go too: repeat until nothing is added.
  for (bool grew = true; grew;) {
    grew = false;
    for (const TreeRow& p : pages) {
      if (gonePages.count(p.id) || !parentGoes(p) || !unchanged(p)) continue;
      gonePages.insert(p.id);
      grew = true;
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
