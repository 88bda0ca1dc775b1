<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>ArrearsManager</name>
    <message>
        <source>Failed to parse arrears status</source>
        <translation>解析欠费状态失败</translation>
    </message>
    <message>
        <source>Failed to get arrears status</source>
        <translation>获取欠费状态失败</translation>
    </message>
</context>
<context>
    <name>BaseButton</name>
    <message>
        <source>Loading...</source>
        <translation>加载中...</translation>
    </message>
</context>
<context>
    <name>CasdoorHelper</name>
    <message>
        <source>Authorization code is empty</source>
        <translation>授权码为空</translation>
    </message>
    <message>
        <source>Login state error, please try again</source>
        <translation>登录状态异常，请重试</translation>
    </message>
    <message>
        <source>Login state verification failed, please try again</source>
        <translation>登录状态校验失败，请重试</translation>
    </message>
    <message>
        <source>Server response error, please try again</source>
        <translation>服务器响应异常，请重试</translation>
    </message>
    <message>
        <source>Login failed</source>
        <translation>登录失败</translation>
    </message>
    <message>
        <source>Failed to get user info</source>
        <translation>获取用户信息失败</translation>
    </message>
    <message>
        <source>Failed to get user info: missing required fields</source>
        <translation>获取用户信息失败：缺少必要字段</translation>
    </message>
    <message>
        <source>Login timed out, please try again</source>
        <translation>登录超时，请重试</translation>
    </message>
    <message>
        <source>Username cannot be empty</source>
        <translation>用户名不能为空</translation>
    </message>
    <message>
        <source>Not logged in, cannot search user</source>
        <translation>未登录，无法查询用户</translation>
    </message>
    <message>
        <source>User not found</source>
        <translation>查询用户不存在</translation>
    </message>
    <message>
        <source>Failed to parse user info</source>
        <translation>解析用户信息失败</translation>
    </message>
    <message>
        <source>Search result missing required fields, please contact admin</source>
        <translation>查询结果缺少必填字段，请联系管理员</translation>
    </message>
    <message>
        <source>Cannot connect to auth server, please check your network and try again</source>
        <translation>无法连接认证服务器，请检查网络后重试</translation>
    </message>
    <message>
        <source>Cannot resolve server address, please check your network</source>
        <translation>无法解析服务器地址，请检查网络连接</translation>
    </message>
    <message>
        <source>Connection timed out, please check your network and try again</source>
        <translation>连接超时，请检查网络后重试</translation>
    </message>
    <message>
        <source>SSL verification failed, please check your network environment</source>
        <translation>SSL 安全验证失败，请检查网络环境</translation>
    </message>
    <message>
        <source>Network error, please check your network and try again</source>
        <translation>网络错误，请检查网络后重试</translation>
    </message>
</context>
<context>
    <name>Colors</name>
    <message>
        <source>Normal</source>
        <translation>正常</translation>
    </message>
    <message>
        <source>Running</source>
        <translation>运行中</translation>
    </message>
    <message>
        <source>Authorized</source>
        <translation>已授权</translation>
    </message>
    <message>
        <source>Pending Review</source>
        <translation>待审核</translation>
    </message>
    <message>
        <source>Rejected</source>
        <translation>已拒绝</translation>
    </message>
    <message>
        <source>Creation Failed</source>
        <translation>创建失败</translation>
    </message>
    <message>
        <source>Suspended</source>
        <translation>已停用</translation>
    </message>
    <message>
        <source>Closed</source>
        <translation>已关闭</translation>
    </message>
    <message>
        <source>Ended</source>
        <translation>已结束</translation>
    </message>
    <message>
        <source>Paused</source>
        <translation>已暂停</translation>
    </message>
    <message>
        <source>Expired</source>
        <translation>已过期</translation>
    </message>
</context>
<context>
    <name>EmptyState</name>
    <message>
        <source>No Data</source>
        <translation>暂无数据</translation>
    </message>
</context>
<context>
    <name>InputContextMenu</name>
    <message>
        <source>Paste</source>
        <translation>粘贴</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>复制</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>全选</translation>
    </message>
</context>
<context>
    <name>SelectableText</name>
    <message>
        <source>Copy</source>
        <translation>复制</translation>
    </message>
    <message>
        <source>Select All</source>
        <translation>全选</translation>
    </message>
</context>
<context>
    <name>Utils</name>
    <message>
        <source>Permanent</source>
        <translation>永久</translation>
    </message>
</context>
</TS>
