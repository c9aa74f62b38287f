boss = Employee.ref()
result = where(not_(boss.manages(Employee))).select(boss.name).to_dict()
