// The store operations that the admin API's endpoints call, one abstract interface per store,
// and forwarding adapters over the MongoDB stores. The stores do not derive from these
// interfaces because the store library must not depend on its consumers; each adapter is a
// template over the store, so a signature that drifts from the store's fails to compile.
//
// Implementations must be safe for concurrent use: every request calls them at once. Each
// operation takes the request's context, so a client that goes away cancels the calls still to
// come. A lookup by id answers none, without an error, when no record has the id.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "internal/store/model/admin_profile.h"
#include "internal/store/model/admin_user.h"
#include "internal/store/model/global_config.h"
#include "internal/store/model/job_config.h"
#include "internal/store/model/job_execution.h"
#include "internal/store/model/object_id.h"
#include "internal/store/model/system_config.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace sc::router {

class JobConfigLister {
 public:
  virtual ~JobConfigLister() = default;
  // Inserts the job and fills in its id and times.
  virtual Error Create(const Context& ctx, model::JobConfig& job) = 0;
  virtual Result<std::optional<model::JobConfig>> GetByID(const Context& ctx,
                                                          const model::ObjectID& id) = 0;
  // All jobs, most recently updated first.
  virtual Result<std::vector<model::JobConfig>> List(const Context& ctx) = 0;
  virtual Error ToggleEnabled(const Context& ctx, const model::ObjectID& id, bool enabled) = 0;
  // Writes name, handler key, enabled flag, schedule and default parameters; sets the update time.
  virtual Error Update(const Context& ctx, model::JobConfig& job) = 0;
  virtual Error UpdateRunState(const Context& ctx, const model::ObjectID& id,
                               const std::string& status,
                               std::optional<absl::Time> last_run_at) = 0;
  // How many jobs there are, are enabled, and last ended "failed", counted by the store.
  virtual Result<model::JobCounts> Count(const Context& ctx) = 0;
  // The jobs with these ids, with only id, name and schedule type; ids of no job are left out.
  virtual Result<std::vector<model::JobConfig>> Labels(const Context& ctx,
                                                       const std::vector<model::ObjectID>& ids) = 0;
};

class JobExecutionLister {
 public:
  virtual ~JobExecutionLister() = default;
  // Inserts the record and fills in its id.
  virtual Error Create(const Context& ctx, model::JobExecution& exec) = 0;
  virtual Result<std::optional<model::JobExecution>> GetByID(const Context& ctx,
                                                             const model::ObjectID& id) = 0;
  // All executions, newest first.
  virtual Result<std::vector<model::JobExecution>> List(const Context& ctx) = 0;
  virtual Error UpdateResult(const Context& ctx, const model::JobExecution& exec) = 0;
  // All executions, newest first, without parameters, log text and error message.
  virtual Result<std::vector<model::JobExecution>> ListSummaries(const Context& ctx) = 0;
  // One page of summaries with the filters' total; a `before` of no execution fails with
  // model::kUnknownExecution.
  virtual Result<model::ExecutionPage> Page(const Context& ctx,
                                            const model::ExecutionQuery& query) = 0;
  // The `n` newest summaries.
  virtual Result<std::vector<model::JobExecution>> Newest(const Context& ctx, int64_t n) = 0;
  // Executions created strictly after `after`, of `status` when it is not empty.
  virtual Result<int64_t> CountCreatedAfter(const Context& ctx, absl::Time after,
                                            const std::string& status) = 0;
  // The start time of the newest execution that has one.
  virtual Result<std::optional<absl::Time>> NewestStart(const Context& ctx) = 0;
  // The executions created at or after `since`, of `job` when given, with id, status, creation,
  // start and finish times only.
  virtual Result<std::vector<model::JobExecution>> CreatedSince(
      const Context& ctx, absl::Time since, const std::optional<model::ObjectID>& job) = 0;
};

// The admin console's own account. `Get` creates the default profile on an empty collection.
class AdminProfileStore {
 public:
  virtual ~AdminProfileStore() = default;
  // The current profile when the account and password match; a refusal is the store's
  // "invalid password" error.
  virtual Result<model::AdminProfile> Authenticate(const Context& ctx, std::string_view account,
                                                   std::string_view password) = 0;
  virtual Error ChangePassword(const Context& ctx, std::string_view old_password,
                               std::string_view new_password) = 0;
  virtual Result<model::AdminProfile> Get(const Context& ctx) = 0;
  // Writes the whole profile and sets its update time.
  virtual Error Upsert(const Context& ctx, model::AdminProfile& profile) = 0;
};

// Further admin accounts. `List` creates the default user on an empty collection.
class AdminUserStore {
 public:
  virtual ~AdminUserStore() = default;
  virtual Result<model::AdminUser> Authenticate(const Context& ctx, std::string_view account,
                                                std::string_view password) = 0;
  virtual Error ChangePassword(const Context& ctx, const model::ObjectID& id,
                               std::string_view new_password) = 0;
  // Inserts the user (its `PasswordHash` already set) and fills in id, times and defaults.
  virtual Error Create(const Context& ctx, model::AdminUser& user) = 0;
  virtual Result<std::optional<model::AdminUser>> GetByID(const Context& ctx,
                                                          const model::ObjectID& id) = 0;
  virtual Result<std::vector<model::AdminUser>> List(const Context& ctx) = 0;
  // Writes account, nickname, status, role and remark and sets the update time.
  virtual Error Update(const Context& ctx, model::AdminUser& user) = 0;
};

class SystemConfigStore {
 public:
  virtual ~SystemConfigStore() = default;
  virtual Error Create(const Context& ctx, model::SystemConfig& config) = 0;
  virtual Result<std::optional<model::SystemConfig>> GetByID(const Context& ctx,
                                                             const model::ObjectID& id) = 0;
  virtual Result<std::vector<model::SystemConfig>> List(const Context& ctx) = 0;
  virtual Error ToggleEnabled(const Context& ctx, const model::ObjectID& id, bool enabled) = 0;
  virtual Error Update(const Context& ctx, model::SystemConfig& config) = 0;
};

// `Get` creates the key's default record when there is none.
class GlobalConfigStore {
 public:
  virtual ~GlobalConfigStore() = default;
  virtual Result<model::GlobalConfig> Get(const Context& ctx, std::string_view key) = 0;
  virtual Error Upsert(const Context& ctx, model::GlobalConfig& config) = 0;
};

// Forwards to a job configuration store with the same operations (the MongoDB store).
template <typename Store>
class JobConfigListerOver final : public JobConfigLister {
 public:
  explicit JobConfigListerOver(std::shared_ptr<const Store> store) : s_(std::move(store)) {}
  Error Create(const Context& ctx, model::JobConfig& job) override { return s_->Create(ctx, job); }
  Result<std::optional<model::JobConfig>> GetByID(const Context& ctx,
                                                  const model::ObjectID& id) override {
    return s_->GetByID(ctx, id);
  }
  Result<std::vector<model::JobConfig>> List(const Context& ctx) override { return s_->List(ctx); }
  Error ToggleEnabled(const Context& ctx, const model::ObjectID& id, bool enabled) override {
    return s_->ToggleEnabled(ctx, id, enabled);
  }
  Error Update(const Context& ctx, model::JobConfig& job) override { return s_->Update(ctx, job); }
  Error UpdateRunState(const Context& ctx, const model::ObjectID& id, const std::string& status,
                       std::optional<absl::Time> last_run_at) override {
    return s_->UpdateRunState(ctx, id, status, last_run_at);
  }
  Result<model::JobCounts> Count(const Context& ctx) override { return s_->Count(ctx); }
  Result<std::vector<model::JobConfig>> Labels(const Context& ctx,
                                               const std::vector<model::ObjectID>& ids) override {
    return s_->Labels(ctx, ids);
  }

 private:
  std::shared_ptr<const Store> s_;
};

// Forwards to a job execution store with the same operations (the MongoDB store).
template <typename Store>
class JobExecutionListerOver final : public JobExecutionLister {
 public:
  explicit JobExecutionListerOver(std::shared_ptr<const Store> store) : s_(std::move(store)) {}
  Error Create(const Context& ctx, model::JobExecution& exec) override {
    return s_->Create(ctx, exec);
  }
  Result<std::optional<model::JobExecution>> GetByID(const Context& ctx,
                                                     const model::ObjectID& id) override {
    return s_->GetByID(ctx, id);
  }
  Result<std::vector<model::JobExecution>> List(const Context& ctx) override {
    return s_->List(ctx);
  }
  Error UpdateResult(const Context& ctx, const model::JobExecution& exec) override {
    return s_->UpdateResult(ctx, exec);
  }
  Result<std::vector<model::JobExecution>> ListSummaries(const Context& ctx) override {
    return s_->ListSummaries(ctx);
  }
  Result<model::ExecutionPage> Page(const Context& ctx,
                                    const model::ExecutionQuery& query) override {
    return s_->Page(ctx, query);
  }
  Result<std::vector<model::JobExecution>> Newest(const Context& ctx, int64_t n) override {
    return s_->Newest(ctx, n);
  }
  Result<int64_t> CountCreatedAfter(const Context& ctx, absl::Time after,
                                    const std::string& status) override {
    return s_->CountCreatedAfter(ctx, after, status);
  }
  Result<std::optional<absl::Time>> NewestStart(const Context& ctx) override {
    return s_->NewestStart(ctx);
  }
  Result<std::vector<model::JobExecution>> CreatedSince(
      const Context& ctx, absl::Time since, const std::optional<model::ObjectID>& job) override {
    return s_->CreatedSince(ctx, since, job);
  }

 private:
  std::shared_ptr<const Store> s_;
};

template <typename Store>
class AdminProfileStoreOver final : public AdminProfileStore {
 public:
  explicit AdminProfileStoreOver(std::shared_ptr<const Store> store) : s_(std::move(store)) {}
  Result<model::AdminProfile> Authenticate(const Context& ctx, std::string_view account,
                                           std::string_view password) override {
    return s_->Authenticate(ctx, account, password);
  }
  Error ChangePassword(const Context& ctx, std::string_view old_password,
                       std::string_view new_password) override {
    return s_->ChangePassword(ctx, old_password, new_password);
  }
  Result<model::AdminProfile> Get(const Context& ctx) override { return s_->Get(ctx); }
  Error Upsert(const Context& ctx, model::AdminProfile& profile) override {
    return s_->Upsert(ctx, profile);
  }

 private:
  std::shared_ptr<const Store> s_;
};

template <typename Store>
class AdminUserStoreOver final : public AdminUserStore {
 public:
  explicit AdminUserStoreOver(std::shared_ptr<const Store> store) : s_(std::move(store)) {}
  Result<model::AdminUser> Authenticate(const Context& ctx, std::string_view account,
                                        std::string_view password) override {
    return s_->Authenticate(ctx, account, password);
  }
  Error ChangePassword(const Context& ctx, const model::ObjectID& id,
                       std::string_view new_password) override {
    return s_->ChangePassword(ctx, id, new_password);
  }
  Error Create(const Context& ctx, model::AdminUser& user) override {
    return s_->Create(ctx, user);
  }
  Result<std::optional<model::AdminUser>> GetByID(const Context& ctx,
                                                  const model::ObjectID& id) override {
    return s_->GetByID(ctx, id);
  }
  Result<std::vector<model::AdminUser>> List(const Context& ctx) override { return s_->List(ctx); }
  Error Update(const Context& ctx, model::AdminUser& user) override {
    return s_->Update(ctx, user);
  }

 private:
  std::shared_ptr<const Store> s_;
};

template <typename Store>
class SystemConfigStoreOver final : public SystemConfigStore {
 public:
  explicit SystemConfigStoreOver(std::shared_ptr<const Store> store) : s_(std::move(store)) {}
  Error Create(const Context& ctx, model::SystemConfig& config) override {
    return s_->Create(ctx, config);
  }
  Result<std::optional<model::SystemConfig>> GetByID(const Context& ctx,
                                                     const model::ObjectID& id) override {
    return s_->GetByID(ctx, id);
  }
  Result<std::vector<model::SystemConfig>> List(const Context& ctx) override {
    return s_->List(ctx);
  }
  Error ToggleEnabled(const Context& ctx, const model::ObjectID& id, bool enabled) override {
    return s_->ToggleEnabled(ctx, id, enabled);
  }
  Error Update(const Context& ctx, model::SystemConfig& config) override {
    return s_->Update(ctx, config);
  }

 private:
  std::shared_ptr<const Store> s_;
};

template <typename Store>
class GlobalConfigStoreOver final : public GlobalConfigStore {
 public:
  explicit GlobalConfigStoreOver(std::shared_ptr<const Store> store) : s_(std::move(store)) {}
  Result<model::GlobalConfig> Get(const Context& ctx, std::string_view key) override {
    return s_->Get(ctx, key);
  }
  Error Upsert(const Context& ctx, model::GlobalConfig& config) override {
    return s_->Upsert(ctx, config);
  }

 private:
  std::shared_ptr<const Store> s_;
};

}  // namespace sc::router
