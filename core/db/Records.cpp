/*
 * Describes how each record struct maps to its table: column names, the members behind them, key
 * and uniqueness constraints, and indexes. Database and the column lists without `id` work from
 * these bindings, so a member that is not listed here is neither written nor read. The column
 * strings are also used literally in conditions and orderings elsewhere, and a rename has to be
 * made in both places. The constraints matter for writes too, since INSERT OR REPLACE decides by
 * them which existing rows give way to the new one.
 */
#include "db/Records.h"

// Each binding is a function-local static: built once, on first use, under
// the compiler's thread-safe initialisation, and never changed afterwards.
namespace cdrc::db {

// Expands to the complete definition of the record's allFields(), so its uses take no semicolon.
// It goes through the binding function, which means that the first call of either one builds the
// binding.
#define CDRC_DB_ALL_FIELDS(Record) \
    const Fields<Record>& Record::allFields() { return getObjectRelationBinding().allFields(); }

const Binding<Meta>& Meta::getObjectRelationBinding() {
    // The key column is itself the primary key, so there is one value per key and a replacing
    // write overwrites it without any separate id.
    static const Binding<Meta> binding(
        {
            MakeColumn("cdrc_key", &Meta::cdrc_key, PrimaryKey()),
            MakeColumn("cdrc_value", &Meta::cdrc_value),
        },
        {});
    return binding;
}
CDRC_DB_ALL_FIELDS(Meta)

const Binding<Organization>& Organization::getObjectRelationBinding() {
    // Keyed by the server address: replacing the entry of a known `server_url` swaps its `info`
    // and adds no second row.
    static const Binding<Organization> binding(
        {
            MakeColumn("server_url", &Organization::server_url, PrimaryKey()),
            MakeColumn("info", &Organization::info),
        },
        {});
    return binding;
}
CDRC_DB_ALL_FIELDS(Organization)

const Binding<User>& User::getObjectRelationBinding() {
    // Only `id` is constrained. The table itself accepts several rows with the same `user_id` and
    // `server_url`, so code that wants one row per account has to look for an existing one before
    // it writes.
    static const Binding<User> binding(
        {
            MakeColumn("id", &User::id, PrimaryKeyAscAutoIncrement()),
            MakeColumn("user_id", &User::user_id),
            MakeColumn("server_url", &User::server_url),
            MakeColumn("last_access_token", &User::last_access_token),
            MakeColumn("last_access_time", &User::last_access_time),
            MakeColumn("local_db_file", &User::local_db_file),
            MakeColumn("ciphertext", &User::ciphertext),
        },
        {});
    return binding;
}
CDRC_DB_ALL_FIELDS(User)

const Binding<Domain>& Domain::getObjectRelationBinding() {
    // Two columns are unique besides the key, so one replacing write can remove several rows. With
    // row 1 holding code A and key K1 and row 2 holding code B and key K2, saving id 1 with code A
    // and key K2 removes both and leaves a single row.
    static const Binding<Domain> binding(
        {
            MakeColumn("id", &Domain::id, PrimaryKeyAscAutoIncrement()),
            MakeColumn("domain_code", &Domain::domain_code, Unique()),
            MakeColumn("name", &Domain::name),
            MakeColumn("creator", &Domain::creator),
            MakeColumn("status", &Domain::status),
            MakeColumn("sync_status", &Domain::sync_status),
            MakeColumn("read_status", &Domain::read_status),
            MakeColumn("payer", &Domain::payer),
            MakeColumn("is_archived", &Domain::is_archived),
            MakeColumn("domain_type", &Domain::domain_type),
            MakeColumn("description", &Domain::description),
            MakeColumn("public_key", &Domain::public_key, Unique()),
            MakeColumn("private_key", &Domain::private_key),
            MakeColumn("created_at", &Domain::created_at),
            MakeColumn("updated_at", &Domain::updated_at),
        },
        {});
    return binding;
}
CDRC_DB_ALL_FIELDS(Domain)

const Binding<Instance>& Instance::getObjectRelationBinding() {
    // `instance_code` is unique while `domain_code` is not, so a domain can have many instances.
    // The strings "volumn_id" and "volumn_size" are the actual column names; a different spelling
    // would address other columns than those in existing databases.
    static const Binding<Instance> binding(
        {
            MakeColumn("id", &Instance::id, PrimaryKeyAscAutoIncrement()),
            MakeColumn("instance_code", &Instance::instance_code, Unique()),
            MakeColumn("domain_code", &Instance::domain_code),
            MakeColumn("status", &Instance::status),
            MakeColumn("sync_status", &Instance::sync_status),
            MakeColumn("read_status", &Instance::read_status),
            MakeColumn("name", &Instance::name),
            MakeColumn("creator", &Instance::creator),
            MakeColumn("disk_partition", &Instance::disk_partition),
            MakeColumn("created_at", &Instance::created_at),
            MakeColumn("volumn_id", &Instance::volumn_id),
            MakeColumn("volumn_size", &Instance::volumn_size),
            MakeColumn("auth_file", &Instance::auth_file),
            MakeColumn("acl", &Instance::acl),
            MakeColumn("extra", &Instance::extra),
            MakeColumn("expire_at", &Instance::expire_at),
        },
        {});
    return binding;
}
CDRC_DB_ALL_FIELDS(Instance)

const Binding<VisibleUser>& VisibleUser::getObjectRelationBinding() {
    // `domain_code` is a plain column without a link to the domain table, so the database moves or
    // removes nothing here when a domain changes. Code that renames or deletes a domain must
    // update these rows itself, in the same transaction. The same account can also appear twice
    // for one domain as far as the table is concerned.
    static const Binding<VisibleUser> binding(
        {
            MakeColumn("id", &VisibleUser::id, PrimaryKeyAscAutoIncrement()),
            MakeColumn("domain_code", &VisibleUser::domain_code),
            MakeColumn("account", &VisibleUser::account),
            MakeColumn("auth_user_id", &VisibleUser::auth_user_id),
            MakeColumn("auth_user_name", &VisibleUser::auth_user_name),
        },
        {});
    return binding;
}
CDRC_DB_ALL_FIELDS(VisibleUser)

const Binding<Audit>& Audit::getObjectRelationBinding() {
    // `apply_code` identifies a request apart from its row id. Writing a known code without `id`
    // replaces the old row and assigns a new id: the request stored as row 4 may come back as row
    // 9. An id held from before such a write no longer finds it.
    static const Binding<Audit> binding(
        {
            MakeColumn("id", &Audit::id, PrimaryKeyAscAutoIncrement()),
            MakeColumn("apply_code", &Audit::apply_code, Unique()),
            MakeColumn("apply_type", &Audit::apply_type),
            MakeColumn("instance_code", &Audit::instance_code),
            MakeColumn("domain_code", &Audit::domain_code),
            MakeColumn("applicant", &Audit::applicant),
            MakeColumn("file_count", &Audit::file_count),
            MakeColumn("total_file_size", &Audit::total_file_size),
            MakeColumn("status", &Audit::status),
            MakeColumn("sync_status", &Audit::sync_status),
            MakeColumn("read_status", &Audit::read_status),
            MakeColumn("apply_time", &Audit::apply_time),
            MakeColumn("reason", &Audit::reason),
            MakeColumn("file_paths", &Audit::file_paths),
        },
        {});
    return binding;
}
CDRC_DB_ALL_FIELDS(Audit)

const Binding<Message>& Message::getObjectRelationBinding() {
    // The key is declared without auto-increment, unlike the other tables with an `id`, and there
    // is no shared column list without `id` for messages. The id is therefore expected to come
    // with the record, and saving the same id again replaces that message.
    static const Binding<Message> binding(
        {
            MakeColumn("id", &Message::id, PrimaryKey()),
            MakeColumn("recipient", &Message::recipient),
            MakeColumn("message_code", &Message::message_code),
            MakeColumn("content", &Message::content),
            MakeColumn("type", &Message::type),
            MakeColumn("time", &Message::time),
            MakeColumn("read_status", &Message::read_status),
            MakeColumn("created_at", &Message::created_at),
        },
        {});
    return binding;
}
CDRC_DB_ALL_FIELDS(Message)

const Binding<EncryptRecord>& EncryptRecord::getObjectRelationBinding() {
    // The descending index fits the history reader, which sorts by `created_at` from newest to
    // oldest and stops at its limit, so that it need not sort the whole table.
    static const Binding<EncryptRecord> binding(
        {
            MakeColumn("id", &EncryptRecord::id, PrimaryKeyAscAutoIncrement()),
            MakeColumn("domain_code", &EncryptRecord::domain_code),
            MakeColumn("src_path", &EncryptRecord::src_path),
            MakeColumn("dst_path", &EncryptRecord::dst_path),
            MakeColumn("size", &EncryptRecord::size),
            MakeColumn("created_at", &EncryptRecord::created_at),
            MakeColumn("ok", &EncryptRecord::ok),
            MakeColumn("error", &EncryptRecord::error),
        },
        {{"_created_at_index", "created_at", Order::kDesc}});
    return binding;
}
CDRC_DB_ALL_FIELDS(EncryptRecord)

const Binding<TransferRecord>& TransferRecord::getObjectRelationBinding() {
    // `transfer_id` is indexed but not unique, so the database would accept two rows for one
    // transfer. Keeping one row is up to UpsertTransferRecord, whose look-up by this column is
    // served by the first index. The second one supports listing by `started_at`, newest first.
    static const Binding<TransferRecord> binding(
        {
            MakeColumn("id", &TransferRecord::id, PrimaryKeyAscAutoIncrement()),
            MakeColumn("transfer_id", &TransferRecord::transfer_id),
            MakeColumn("direction", &TransferRecord::direction),
            MakeColumn("file_path", &TransferRecord::file_path),
            MakeColumn("file_name", &TransferRecord::file_name),
            MakeColumn("size", &TransferRecord::size),
            MakeColumn("bytes", &TransferRecord::bytes),
            MakeColumn("room_code", &TransferRecord::room_code),
            MakeColumn("domain_code", &TransferRecord::domain_code),
            MakeColumn("instance_code", &TransferRecord::instance_code),
            MakeColumn("started_at", &TransferRecord::started_at),
            MakeColumn("finished_at", &TransferRecord::finished_at),
            MakeColumn("status", &TransferRecord::status),
            MakeColumn("error", &TransferRecord::error),
        },
        {
            {"_transfer_id_index", "transfer_id", Order::kNone},
            {"_started_at_index", "started_at", Order::kDesc},
        });
    return binding;
}
CDRC_DB_ALL_FIELDS(TransferRecord)

const Binding<InstanceVolumeBinding>& InstanceVolumeBinding::getObjectRelationBinding() {
    // The instance code is the primary key, which makes a save an upsert by code and a rename a
    // matter of two rows. None of the three indexes is unique: they speed up the look-ups by
    // pre-bind UUID, volume id and phase, but a volume id held by two instances has to be
    // prevented by the code that writes the bindings.
    static const Binding<InstanceVolumeBinding> binding(
        {
            MakeColumn("instance_code", &InstanceVolumeBinding::instance_code, PrimaryKey()),
            MakeColumn("prebind_uuid", &InstanceVolumeBinding::prebind_uuid),
            MakeColumn("volume_id", &InstanceVolumeBinding::volume_id),
            MakeColumn("phase", &InstanceVolumeBinding::phase),
        },
        {
            {"_prebind_uuid_index", "prebind_uuid", Order::kNone},
            {"_volume_id_index", "volume_id", Order::kNone},
            {"_phase_index", "phase", Order::kNone},
        });
    return binding;
}
CDRC_DB_ALL_FIELDS(InstanceVolumeBinding)

#undef CDRC_DB_ALL_FIELDS

}  // namespace cdrc::db
