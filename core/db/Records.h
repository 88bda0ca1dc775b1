#pragma once

#include "db/Binding.h"

#include <cstdint>
#include <string>
#include <vector>

// One record type per table of the meta database and the domain database.
// Fields are in column order (except Meta, see there); texts are UTF-8 bytes.
// An `id` of 0 marks a record that is not stored yet: it is written without
// the `id` column and the database assigns the id.
namespace cdrc::db {

// Table "meta": key/value rows. The value is declared before the key, while
// the columns are registered key first.
struct Meta {
    Blob cdrc_value;
    std::string cdrc_key;

    static const Binding<Meta>& getObjectRelationBinding();
    static const Fields<Meta>& allFields();
};

// Table "organization" (meta database): the trusted servers.
struct Organization {
    std::string server_url;
    std::string info;

    static const Binding<Organization>& getObjectRelationBinding();
    static const Fields<Organization>& allFields();
};

// Table "user" (meta database): the users known on this machine.
struct User {
    uint64_t id = 0;
    std::string user_id;
    std::string server_url;
    std::string last_access_token;
    uint64_t last_access_time = 0;
    std::string local_db_file;
    std::string ciphertext;

    static const Binding<User>& getObjectRelationBinding();
    static const Fields<User>& allFields();
};

// Table "domain": one row per security domain.
struct Domain {
    uint64_t id = 0;
    std::string domain_code;
    std::string name;
    std::string creator;
    uint32_t status = 0;
    uint32_t sync_status = 0;
    uint32_t read_status = 0;
    uint32_t payer = 0;
    uint32_t is_archived = 0;
    uint32_t domain_type = 1;
    std::string description;
    std::string public_key;
    std::string private_key;
    uint64_t created_at = 0;
    uint64_t updated_at = 0;

    static const Binding<Domain>& getObjectRelationBinding();
    static const Fields<Domain>& allFields();
};

// Table "instance": one row per security domain instance. The columns
// `volumn_id` and `volumn_size` are spelled so in stored files.
struct Instance {
    uint64_t id = 0;
    std::string instance_code;
    std::string domain_code;
    uint32_t status = 0;
    uint32_t sync_status = 0;
    uint32_t read_status = 0;
    std::string name;
    std::string creator;
    std::string disk_partition;
    uint64_t created_at = 0;
    std::string volumn_id;
    uint64_t volumn_size = 0;
    std::string auth_file;
    std::string acl;
    std::string extra;
    uint64_t expire_at = 0;  // milliseconds since the Unix epoch

    static const Binding<Instance>& getObjectRelationBinding();
    static const Fields<Instance>& allFields();
};

// Table "visible_user": the users who may see a domain.
struct VisibleUser {
    uint64_t id = 0;
    std::string domain_code;
    std::string account;
    std::string auth_user_id;
    std::string auth_user_name;

    static const Binding<VisibleUser>& getObjectRelationBinding();
    static const Fields<VisibleUser>& allFields();
};

// Table "audit": requests to admit a program or to export files.
struct Audit {
    uint64_t id = 0;
    std::string apply_code;
    uint32_t apply_type = 0;
    std::string instance_code;
    std::string domain_code;
    std::string applicant;
    uint64_t file_count = 0;
    uint64_t total_file_size = 0;
    uint32_t status = 0;
    uint32_t sync_status = 0;
    uint32_t read_status = 0;
    uint64_t apply_time = 0;
    std::string reason;
    std::string file_paths;

    static const Binding<Audit>& getObjectRelationBinding();
    static const Fields<Audit>& allFields();
};

// Table "message": messages from the service; the writer chooses `id`.
struct Message {
    uint64_t id = 0;
    std::string recipient;
    std::string message_code;
    std::string content;
    uint32_t type = 0;
    uint64_t time = 0;
    uint32_t read_status = 0;
    uint64_t created_at = 0;

    static const Binding<Message>& getObjectRelationBinding();
    static const Fields<Message>& allFields();
};

// Table "encrypt_record": the local history of file encryptions.
struct EncryptRecord {
    uint64_t id = 0;
    std::string domain_code;
    std::string src_path;
    std::string dst_path;
    uint64_t size = 0;
    uint64_t created_at = 0;
    uint32_t ok = 0;
    std::string error;

    static const Binding<EncryptRecord>& getObjectRelationBinding();
    static const Fields<EncryptRecord>& allFields();
};

// Table "transfer_record": the local history of peer-to-peer transfers.
struct TransferRecord {
    uint64_t id = 0;
    std::string transfer_id;
    uint32_t direction = 1;
    std::string file_path;
    std::string file_name;
    uint64_t size = 0;
    uint64_t bytes = 0;
    std::string room_code;
    std::string domain_code;
    std::string instance_code;
    uint64_t started_at = 0;
    uint64_t finished_at = 0;
    uint32_t status = 0;
    std::string error;

    static const Binding<TransferRecord>& getObjectRelationBinding();
    static const Fields<TransferRecord>& allFields();
};

// Table "instance_volume_binding": the disk volume an instance owns.
struct InstanceVolumeBinding {
    std::string instance_code;
    std::string prebind_uuid;
    std::string volume_id;
    std::string phase = "prebind_ready";

    static const Binding<InstanceVolumeBinding>& getObjectRelationBinding();
    static const Fields<InstanceVolumeBinding>& allFields();
};

// Table names, as stored.
inline constexpr const char kMetaTable[] = "meta";
inline constexpr const char kOrganizationTable[] = "organization";
inline constexpr const char kUserTable[] = "user";
inline constexpr const char kDomainTable[] = "domain";
inline constexpr const char kInstanceTable[] = "instance";
inline constexpr const char kVisibleUserTable[] = "visible_user";
inline constexpr const char kAuditTable[] = "audit";
inline constexpr const char kMessageTable[] = "message";
inline constexpr const char kEncryptRecordTable[] = "encrypt_record";
inline constexpr const char kTransferRecordTable[] = "transfer_record";
inline constexpr const char kInstanceVolumeBindingTable[] = "instance_volume_binding";

}  // namespace cdrc::db
