// Shapes of the records the JSON API answers with.

export interface Envelope<T> {
  code: number;
  message: string;
  data?: T;
}

export interface Page<T> {
  list: T[];
  total: number;
  page: number;
  page_size: number;
}

export interface Permission {
  id: number;
  name: string;
  code: string;
  module: string;
  description: string;
}

export interface Role {
  id: number;
  name: string;
  code: string;
  description: string;
  is_system: boolean;
  status: number;
  permissions?: Permission[];
  created_at: string;
  updated_at: string;
}

export interface User {
  id: number;
  username: string;
  email: string;
  role_id: number;
  role?: Role | null;
  status: number;
  storage_used: number;
  storage_limit: number;
  last_login_at?: string | null;
  last_login_ip?: string;
  created_at: string;
  updated_at: string;
}

export interface SiteStatus {
  site_name: string;
  site_description: string;
  site_logo: string;
  site_icp: string;
  site_copyright: string;
  site_enabled: boolean;
  register_enabled: boolean;
  maintenance_msg: string;
}

export interface Project {
  id: number;
  user_id: number;
  name: string;
  description: string;
  storage_used: number;
  storage_limit: number;
  status: number;
  created_at: string;
  updated_at: string;
}

export interface FileRecord {
  id: number;
  project_id: number;
  user_id: number;
  filename: string;
  size: number;
  mime_type: string;
  md5: string;
  storage_type: number;
  visibility: number;
  download_count: number;
  status: number;
  created_at: string;
  updated_at: string;
  deleted_at: string | null;
  project?: Project | null;
}

export interface CreatedLink {
  token: string;
  url: string;
  expires_at: string;
  has_password: boolean;
  max_count: number;
}

export interface ShareLink {
  id: number;
  file_id: number;
  file_name: string;
  project_id: number;
  user_id: number;
  token: string;
  url: string;
  has_password: boolean;
  max_count: number;
  used_count: number;
  expires_at: string;
  created_at: string;
}

export interface ApiKey {
  id: number;
  user_id: number;
  access_key: string;
  name: string;
  status: number;
  last_used_at: string | null;
  created_at: string;
}

export interface NewApiKey {
  id: number;
  access_key: string;
  secret_key: string;
  name: string;
  notice: string;
}

export interface Webhook {
  id: number;
  user_id: number;
  project_id: number | null;
  url: string;
  events: string;
  status: number;
  last_triggered_at: string | null;
  created_at: string;
}

export interface UserStats {
  storage_used: number;
  storage_limit: number;
  file_count: number;
  total_size: number;
  project_count: number;
  projects: { project_id: number; name: string; file_count: number; storage_used: number; storage_limit: number }[];
  traffic: { upload_30d: number; download_30d: number; upload_total: number; download_total: number };
}

export interface TrafficStats {
  days: number;
  daily: { date: string; type: number; size: number; count: number }[];
  upload: number;
  download: number;
}

export interface Setting {
  id: number;
  key: string;
  value: string;
  description: string;
  group_name: string;
  updated_at: string;
}

export interface PermissionGroup {
  module: string;
  permissions: Permission[];
}

export interface OperationLog {
  id: number;
  user_id: number | null;
  username: string;
  action: string;
  resource_type: string;
  resource_id: number;
  resource_name: string;
  ip: string;
  user_agent: string;
  request_path: string;
  request_method: string;
  status: number;
  error_message: string;
  extra_data: string;
  created_at: string;
}

export interface SystemLog {
  id: number;
  level: string;
  module: string;
  message: string;
  stack_trace: string;
  request_id: string;
  ip: string;
  extra_data: string;
  created_at: string;
}

export interface Backup {
  name: string;
  size: number;
  time: string;
}

export interface CleanupResult {
  days: number;
  operation_logs_deleted: number;
  system_logs_deleted: number;
}
