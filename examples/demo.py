"""A short tour of the module: validate, lower, replay, then a stateful story."""

import pathlib

import _quorrel_native as q

HERE = pathlib.Path(__file__).parent
POLICIES = (HERE / "policies.quorrel").read_text()
SCHEMA = (HERE / "schema.cedarschema").read_text()
TRACE = (HERE / "trace.log").read_text()

print("== validate_policy")
print(q.validate_policy(POLICIES, SCHEMA))

print("\n== lower_to_cedar")
print(q.lower_to_cedar(POLICIES, SCHEMA))

print("\n== cedar_schema")
print(q.cedar_schema(POLICIES, SCHEMA))

print("\n== replay")
print(q.replay(POLICIES, SCHEMA, TRACE))

print("\n== NativeAuthorizer: the fourth read within the hour is denied")
authorizer = q.NativeAuthorizer(POLICIES, SCHEMA)
for n in range(1, 5):
    answer = authorizer.authorize_request("Action::read", 'User::"alice"', 'Doc::"d1"', "{}")
    print(f"alice read #{n}: {answer}")
print("bob read #1:", authorizer.authorize_request("Action::read", 'User::"bob"', 'Doc::"d1"', "{}"))
print("the module function forgets:",
      q.authorize_request(POLICIES, SCHEMA, "Action::read", 'User::"alice"', 'Doc::"d1"', "{}"))
